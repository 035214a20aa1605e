// KVDOzebOpenSession and KVDOzebCloseSession against the scripted loopback
// peer.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/session_table.h"
#include "dwipapi32w.h"
#include "protect/base64.h"
#include "ops/session.h"
#include "platform/alloc.h"
#include "platform/codepage.h"
#include "platform/named_mutex.h"
#include "api/api_session.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"
#include "support/mutex_namespace.h"
#include "support/vectors.h"
#include "support/alloc_failures.h"
#include "ops/local_facts.h"

namespace {

// Opens and closes sessions through the exported calls while a scripted peer on the loopback
// address plays the server, and checks result codes, handles, sockets and the trace. A test writes
// a configuration naming the peer's port, opens, and then reads the requests the peer recorded;
// the handshake helpers recompute the proof and the key from those texts. The configuration has to
// be written before the open that is to use it. An open sets the library up and closing the sole
// session tears it down again, so many tests probe that state along with the result codes.
class MutexNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        zebtest::MutexNamespace("api_session").apply();
    }
};
// googletest takes ownership of the environment, so nothing deletes it here. Registration has to
// happen before the tests run, which the initialiser of a namespace-scope variable ensures.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new MutexNamespace);

using api::kUser;
using api::kPassword;
const char *const kSessionId = "SID-42";
using api::kServerSalt;
const char *const kServer = "127.0.0.1";
// Handles run from 1 to 32768, so an open cannot produce this value; a variable that still holds
// it shows that a failed open wrote nothing.
constexpr SessionHandle kUntouched = -4242;

using api::credentials;

// Text of the first element name in an XML text.
std::string inner(const std::string &xml, const std::string &name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t start = xml.find(open);
    // A missing element and an empty one both give an empty text, so a test that must tell them
    // apart has to compare the whole body.
    if (start == std::string::npos) return {};
    start += open.size();
    size_t end = xml.find(close, start);
    return end == std::string::npos ? std::string() : xml.substr(start, end - start);
}

// The handshake as the server computes it, from the texts of the request.
struct Handshake {
    std::string p, s1, proof;
    std::string key(const std::string &s2) const {
        // The four parts are joined without separators and their order counts. The salts go in as
        // the texts found in the messages, not Base64-decoded, and the first 16 bytes of the
        // digest become the key. The user is fixed, so this fits only sessions opened for kUser.
        return sha1(std::string(kUser) + p + s1 + s2).substr(0, 16);
    }
};
Handshake handshakeOf(const PeerRequest &request, const std::string &password = kPassword) {
    Handshake h;
    // The password is cut to 128 characters and hashed once; from here on this text takes its
    // place in both the proof and the key. The client's salt can only come from the request, since
    // the client chooses it.
    h.p = base64(sha1(password.substr(0, 128)));
    h.s1 = inner(request.data, "Salt1");
    h.proof = base64(sha1(std::string(kUser) + h.p + h.s1));
    return h;
}

std::string systemUserName() {
    struct passwd *pw = getpwuid(geteuid());
    // getpwuid returns null for a user id without an entry, which happens in containers; the
    // decimal id then takes the name's place in the expected request.
    return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

std::string localAddress() {
    char address[33] = {0};
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
    // buffer, zeroed at the start, is returned all the same.
    EXPECT_EQ(wZEBGetLocalAddress(address, sizeof address), ZEB_SUCCESS);
    return address;
}

// Sockets of this process connected to 127.0.0.1:port: the client side of
// connections to a peer (the peer's own sockets have it as local address).
int connectionsTo(int port) {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    // With -1 the callers' comparisons with 0 and 1 both fail, so an unreadable directory is not
    // mistaken for the absence of connections.
    if (dir == nullptr) return -1;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." are not numbers and drop out here, as does the descriptor
        // opendir itself holds for this listing.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // getpeername fails for plain files, pipes and listening sockets, so only connected
        // sockets get as far as the port comparison. The port is stored in network byte order,
        // hence ntohs.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            ++count;
    }
    closedir(dir);
    return count;
}

bool libraryInitialised() {
    int empty = 0;
    // ZEB_NOT_INITIALIZED is the one answer taken as not set up; any other code, a failure
    // included, counts as initialised.
    return wZEBIsSessionTableEmpty(&empty) != ZEB_NOT_INITIALIZED;
}

std::string lastError(SessionHandle handle, ResultCode *rc = nullptr) {
    char text[512] = {0};
    // The 512 bytes of the buffer are the longest length the call accepts. An unknown handle gives
    // an empty text just as a session without errors does, so a caller that must tell the two
    // apart passes rc.
    ResultCode result = KVDOzebGetLastErrorMessage(handle, text, sizeof text, 0);
    if (rc != nullptr) *rc = result;
    return text;
}

// A reply to the opening request in the clear.
PeerReply openReply(const std::string &body) {
    return replyWith(ScriptedPeer::message(1, "3.1.1.0", kSessionId, 0, body, nullptr));
}

// Each test gets its own directory for the configuration and the trace, but the library and its
// trace level belong to the process and outlive the fixture. A test that opens a session therefore
// has to close it, or the next test finds the library still set up.
class SessionTest : public ::testing::Test {
protected:
    void writeConfig(int port, int timeout = 1, int trace = 0) {
        api::writeConfig(dir_, port, timeout, trace);
    }
    // The peer checks the client's proof against this password, so passing one the client does not
    // use makes it refuse the open. The empty answer function is enough for tests that send
    // nothing between opening and closing.
    void serve(ScriptedPeer &peer, const std::string &password = kPassword) {
        peer.serveSession(kUser, password, kSessionId, kServerSalt,
                          [](int, const std::string &) { return std::string(); });
    }
    ResultCode open(SessionHandle *handle, const UserCredentials &c = credentials()) {
        return KVDOzebOpenSession(kServer, 9, &c, "en-US", 5, handle, 0);
    }
    std::string log() const { return dir_.readFile("zebtrace.log"); }

    // The trace level outlives the library's tear-down; an open that fails
    // its checks after reading a configuration without trace sets it back.
    void TearDown() override {
        writeConfig(1);
        SessionHandle handle = kUntouched;
        // Server name length 0 is refused before any connection is made, so port 1 is never
        // contacted; what counts is the trace value 0 that writeConfig puts in by default.
        KVDOzebOpenSession(kServer, 0, nullptr, "", 0, &handle, 0);
    }

    ScopedTempDir dir_;
};

// ---- Open and close -----------------------------------------------------

TEST_F(SessionTest, OpensAndClosesASession) {
    ScriptedPeer peer;
    serve(peer);
    writeConfig(peer.port());

    SessionHandle handle = kUntouched;
    ASSERT_EQ(open(&handle), ZEB_SUCCESS);
    EXPECT_GE(handle, 1);
    EXPECT_LE(handle, 32768);
    ResultCode rc = -1;
    EXPECT_EQ(lastError(handle, &rc), "");
    EXPECT_EQ(rc, ZEB_SUCCESS);
    // The connection stays open after the opening exchange and belongs to the session until it is
    // closed or discarded.
    EXPECT_EQ(connectionsTo(peer.port()), 1);

    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    const PeerRequest &opening = requests[0];
    EXPECT_EQ(opening.opCode, 0);
    EXPECT_EQ(opening.seqNum, 0);
    EXPECT_EQ(opening.sessionId, "");
    EXPECT_EQ(opening.lang, "en-US");
    EXPECT_EQ(opening.clientVer, "3.1.1.0");
    Handshake h = handshakeOf(opening);
    // 28 characters are the Base64 form of 20 bytes: six full groups of three bytes, and a seventh
    // group of two bytes with padding.
    EXPECT_EQ(h.s1.size(), 28u);
    // The whole body is compared, so the order of the elements is part of the expectation. The
    // salt is the request's own, which makes the Hash element the proof that the client hashed the
    // very salt it sent.
    EXPECT_EQ(opening.data,
              "<ReqOpenSession><UserID>" + base64(kUser) + "</UserID><AuthnType>" +
                  base64("basic") + "</AuthnType><Salt1>" + h.s1 + "</Salt1><Hash>" + h.proof +
                  "</Hash><ClientIPAddr>" + base64(localAddress()) +
                  "</ClientIPAddr><SysUserName>" + base64(systemUserName()) +
                  "</SysUserName></ReqOpenSession>");

    ASSERT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
    // The count includes the opening request, which stays at index 0; the close is therefore at
    // index 1.
    requests = peer.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    const PeerRequest &closing = requests[1];
    EXPECT_EQ(closing.opCode, 2);
    EXPECT_EQ(closing.seqNum, 1);
    EXPECT_EQ(closing.sessionId, kSessionId);
    EXPECT_TRUE(closing.decoded);  // under the key both sides derived
    EXPECT_EQ(closing.data, "");
    EXPECT_EQ(connectionsTo(peer.port()), 0);
    // This was the only session listed, so closing it also took the library down.
    EXPECT_FALSE(libraryInitialised());

    // The handle is gone with the session.
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_INVALID_HANDLE);
    lastError(handle, &rc);
    EXPECT_EQ(rc, ZEB_INVALID_HANDLE);
    // No trace was asked for.
    EXPECT_FALSE(dir_.exists("zebtrace.log"));
}

TEST_F(SessionTest, AcceptsTheArgumentLimits) {
    struct Case {
        const char *what;
        std::string server;
        int serverLength;
        std::string lang;
        int langLength;
        std::string sentLang;
    };
    // Read to its end, the first name would fall under .invalid, a domain reserved never to
    // resolve, so success shows that the name was cut to 127.0.0.1. In the second case fr-FR
    // passes because a length of 0 leaves none of it to check.
    const Case cases[] = {
        {"only the given length of the name", "127.0.0.1.example.invalid", 9, "en-US", 5, "en-US"},
        {"language length 0 with any text", kServer, 9, "fr-FR", 0, ""},
        {"only the given length of the language", kServer, 9, "en-US-x", 5, "en-US"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        serve(peer);
        writeConfig(peer.port());
        UserCredentials cred = credentials();
        SessionHandle handle = kUntouched;
        ASSERT_EQ(KVDOzebOpenSession(c.server.c_str(), c.serverLength, &cred, c.lang.c_str(),
                                     c.langLength, &handle, 0),
                  ZEB_SUCCESS);
        auto requests = peer.requests(1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].lang, c.sentLang);
        EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
    }

    // A name of 64 characters passes the checks and goes to the look-up.
    writeConfig(1);
    UserCredentials cred = credentials();
    SessionHandle handle = kUntouched;
    const std::string name(64, 'a');
    EXPECT_EQ(KVDOzebOpenSession(name.c_str(), 64, &cred, "en-US", 5, &handle, 0),
              ZEB_UNKNOWN_HOST);
    EXPECT_EQ(handle, kUntouched);
}

TEST_F(SessionTest, RefusesArgumentsAndLeavesTheLibraryNotInitialised) {
    const UserCredentials good = credentials();
    UserCredentials wrongSize = credentials();
    wrongSize.size = 263;
    const std::string name65(65, 'a');
    struct Case {
        const char *what;
        const char *server;
        int serverLength;
        const UserCredentials *cred;
        const char *lang;
        int langLength;
        bool handle;
        ResultCode rc;
    };
    // A null language is refused even with length 0, where the text itself would not matter. Tags
    // are compared exactly and at the given length: en-US-x is refused with length 7, although the
    // same text passes with length 5.
    const Case cases[] = {
        {"no server name", nullptr, 9, &good, "en-US", 5, true, ZEB_INVALID_PARAMETER},
        {"no handle variable", kServer, 9, &good, "en-US", 5, false, ZEB_INVALID_PARAMETER},
        {"server name length 0", kServer, 0, &good, "en-US", 5, true, ZEB_INVALID_PARAMETER},
        {"server name length 65", name65.c_str(), 65, &good, "en-US", 5, true,
         ZEB_INVALID_PARAMETER},
        {"server name length -1", kServer, -1, &good, "en-US", 5, true, ZEB_INVALID_PARAMETER},
        {"language length 16", kServer, 9, &good, "en-US", 16, true, ZEB_INVALID_PARAMETER},
        {"language length -1", kServer, 9, &good, "en-US", -1, true, ZEB_INVALID_PARAMETER},
        {"no language", kServer, 9, &good, nullptr, 0, true, ZEB_INVALID_PARAMETER},
        {"no credentials", kServer, 9, nullptr, "en-US", 5, true, ZEB_INVALID_PARAMETER},
        {"credentials of 263 bytes", kServer, 9, &wrongSize, "en-US", 5, true,
         ZEB_INVALID_AUTH_ID},
        {"argument checks come before the record's size", kServer, 0, &wrongSize, "en-US", 5,
         true, ZEB_INVALID_PARAMETER},
        {"language in lower case", kServer, 9, &good, "en-us", 5, true,
         ZEB_LANGUAGE_NOT_SUPPORTED},
        {"another language", kServer, 9, &good, "de-DE", 5, true, ZEB_LANGUAGE_NOT_SUPPORTED},
        {"a longer tag", kServer, 9, &good, "en-US-x", 7, true, ZEB_LANGUAGE_NOT_SUPPORTED},
    };
    ScriptedPeer peer;
    writeConfig(peer.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SessionHandle handle = kUntouched;
        EXPECT_EQ(KVDOzebOpenSession(c.server, c.serverLength, c.cred, c.lang, c.langLength,
                                     c.handle ? &handle : nullptr, 0),
                  c.rc);
        EXPECT_EQ(handle, kUntouched);
        EXPECT_FALSE(libraryInitialised());
    }
    // The peer was listening and configured throughout, so the absence of connections shows that
    // each refusal came before the client tried to reach a server.
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_FALSE(dir_.exists("zebtrace.log"));

    // At trace level 2 the failure's message is traced.
    writeConfig(peer.port(), 1, 2);
    SessionHandle handle = kUntouched;
    EXPECT_EQ(KVDOzebOpenSession(kServer, 9, &good, "en-us", 5, &handle, 0),
              ZEB_LANGUAGE_NOT_SUPPORTED);
    const std::string traced = log();
    EXPECT_NE(traced.find("vZEBOpenSession(127.0.0.1, 9, 5, alice, 5, reserved)"),
              std::string::npos)
        << traced;
    EXPECT_NE(traced.find("Language specified is not supported"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(kPassword), std::string::npos) << traced;
}

TEST_F(SessionTest, UsesOnlyThePasswordsFirst128Characters) {
    const std::string stored(128, 'k');
    ScriptedPeer peer;
    serve(peer, stored);
    writeConfig(peer.port());
    // The whole field filled, without a terminator.
    UserCredentials cred = credentials(kUser, std::string(130, 'k'));
    SessionHandle handle = kUntouched;
    ASSERT_EQ(open(&handle, cred), ZEB_SUCCESS);
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
    auto requests = peer.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The accepted open shows the cut to 128 characters in the proof; a close that decodes shows
    // it in the session key as well.
    EXPECT_TRUE(requests[1].decoded);
}

// A record whose texts fill their fields without terminators is read no
// further than each field (the record is a heap block of its own size).
TEST_F(SessionTest, ReadsAnUnterminatedRecordWithinItsFields) {
    // The client has to take exactly these 65 letters from the filled field: one more or one fewer
    // would change the proof, and the peer would refuse the open.
    const std::string user(65, 'u');
    ScriptedPeer peer;
    peer.serveSession(user, std::string(128, 'p'), kSessionId, kServerSalt,
                      [](int, const std::string &) { return std::string(); });
    writeConfig(peer.port());
    auto cred = std::make_unique<UserCredentials>();
    std::memset(cred.get(), 0, sizeof *cred);
    cred->size = ZEB_CREDENTIALS_SIZE;
    std::memset(cred->authnType, 'a', sizeof cred->authnType);
    std::memset(cred->userId, 'u', sizeof cred->userId);
    std::memset(cred->password, 'p', sizeof cred->password);
    SessionHandle handle = kUntouched;
    ASSERT_EQ(open(&handle, *cred), ZEB_SUCCESS);
    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(inner(requests[0].data, "UserID"), base64(user));
    EXPECT_EQ(inner(requests[0].data, "AuthnType"), base64(std::string(64, 'a')));
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
}

// A user identifier of 64 accented letters in Windows-1252 takes up to 192
// bytes in UTF-8; sent and used in the proof whole, it lets its user log
// in, and the key both sides derive from it protects the next request.
TEST_F(SessionTest, ASixtyFourCharacterAccentedUserLogsIn) {
    // In UTF-8 the three letters need 2, 3 and 2 bytes, so 64 of them make 128, 192 and 128 bytes.
    struct Case {
        char narrow;
        const char *utf8;
    } cases[] = {{'\xe9', "\xc3\xa9"}, {'\x80', "\xe2\x82\xac"}, {'\xfc', "\xc3\xbc"}};
    for (const auto &c : cases) {
        std::string user;
        for (int i = 0; i < 64; ++i) user += c.utf8;
        SCOPED_TRACE(user);
        ScriptedPeer peer;
        peer.serveSession(user, kPassword, kSessionId, kServerSalt, [](int, const std::string &) {
            return std::string("<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>7</TotalCount>"
                               "<GroupCount>2</GroupCount></RespLicCount>");
        });
        writeConfig(peer.port());
        zebSetCodePage(ZEB_CP_WINDOWS_1252);
        SessionHandle handle = kUntouched;
        const ResultCode opened = open(&handle, credentials(std::string(64, c.narrow)));
        int32_t total = 0, inGroup = 0;
        // When the open failed, its code is passed on, so the licence call is never made with a
        // handle that was not assigned.
        const ResultCode counted =
            opened == ZEB_SUCCESS ? KVDOzebGetLicenseCount(handle, "Group1", 6, &total, &inGroup, 0) : opened;
        // The code page has to be back before the first ASSERT, which returns from the test on
        // failure and would leave Windows-1252 in force for the tests that follow.
        zebSetCodePage(ZEB_CP_UTF8);
        ASSERT_EQ(opened, ZEB_SUCCESS) << lastError(handle);
        EXPECT_EQ(counted, ZEB_SUCCESS);
        EXPECT_EQ(total, 7);
        EXPECT_EQ(inGroup, 2);
        auto requests = peer.requests(2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(inner(requests[0].data, "UserID"), base64(user));
        EXPECT_TRUE(requests[1].decoded);
        EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
    }
}

TEST_F(SessionTest, ASecondOpenDiscardsTheFirst) {
    ScriptedPeer first, second;
    serve(first);
    serve(second);
    writeConfig(first.port());
    SessionHandle h1 = kUntouched, h2 = kUntouched;
    ASSERT_EQ(open(&h1), ZEB_SUCCESS);
    EXPECT_EQ(connectionsTo(first.port()), 1);

    // The configuration is read again at each open, so rewriting it is enough to send the second
    // open to the other peer.
    writeConfig(second.port());
    ASSERT_EQ(open(&h2), ZEB_SUCCESS);
    EXPECT_EQ(connectionsTo(first.port()), 0);
    EXPECT_EQ(connectionsTo(second.port()), 1);
    // The first server was not told.
    EXPECT_EQ(first.requests(1).size(), 1u);

    EXPECT_EQ(KVDOzebCloseSession(h2), ZEB_SUCCESS);
    // A single close is enough to take the library down, because the first session had already
    // left the table when the second was opened.
    EXPECT_FALSE(libraryInitialised());
    EXPECT_EQ(second.requests(2).size(), 2u);
}

// The handle of a discarded session must not name the session that
// replaced it: a caller still holding it would act on the wrong session.
TEST_F(SessionTest, TheDiscardedSessionsHandleIsUnknown) {
    ScriptedPeer peer;
    serve(peer);
    writeConfig(peer.port());
    SessionHandle h1 = kUntouched, h2 = kUntouched;
    ASSERT_EQ(open(&h1), ZEB_SUCCESS);
    ASSERT_EQ(open(&h2), ZEB_SUCCESS);
    EXPECT_NE(h1, h2);
    ResultCode rc = 0;
    lastError(h1, &rc);
    EXPECT_EQ(rc, ZEB_INVALID_HANDLE);
    // With equal handles, closing h1 would end the session that h2 names and the checks below
    // would report misleading failures; the comparison above has already recorded the real one.
    if (h1 != h2) {
        EXPECT_EQ(KVDOzebCloseSession(h1), ZEB_INVALID_HANDLE);
        EXPECT_TRUE(libraryInitialised());
    }
    EXPECT_EQ(KVDOzebCloseSession(h2), ZEB_SUCCESS);
}

TEST_F(SessionTest, ARefusedOpenLeavesNothingBehind) {
    ScriptedPeer peer;
    // The percent sign followed by a space and an s would be read as a conversion if the server's
    // text were ever used as a printf format; the trace has to show it unchanged.
    const std::string message = "Access denied for alice: 100% sure";
    peer.script(openReply("<OtherError><ErrorCode>5</ErrorCode><ErrMsg>" + base64(message) +
                          "</ErrMsg></OtherError>"));
    writeConfig(peer.port(), 1, 2);
    SessionHandle handle = kUntouched;
    // The server's ErrorCode is handed on as the result. It cannot be confused with the library's
    // own failures, which lie above 10000.
    EXPECT_EQ(open(&handle), 5);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(connectionsTo(peer.port()), 0);
    EXPECT_FALSE(libraryInitialised());
    const std::string traced = log();
    EXPECT_NE(traced.find("] " + message), std::string::npos) << traced;

    // The peer's own check of the proof refuses a wrong password the same
    // way.
    ScriptedPeer checking;
    serve(checking, "another password");
    writeConfig(checking.port());
    EXPECT_EQ(open(&handle), 5);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(connectionsTo(checking.port()), 0);
    EXPECT_FALSE(libraryInitialised());
}

TEST_F(SessionTest, ReadsTheResponseShapes) {
    struct Case {
        const char *what;
        std::string body;
        ResultCode rc;
        std::string salt2;  // for the key of an opened session
    };
    // The long salt has 39 characters, 28 times A and then BCDEFGHIJKL. Its first 29 end in B, so
    // the key is made with the A's and that B; a cut at any other place gives a different key, and
    // the close request would not decode.
    const Case cases[] = {
        {"only Salt2 and Hash",
         "<RespOpenSession><Salt2>c2FsdA==</Salt2><Hash>aA==</Hash></RespOpenSession>",
         ZEB_SUCCESS, "c2FsdA=="},
        {"a server salt of more than 29 characters: its first 29, not decoded",
         "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>" + std::string(28, 'A') + "BCDEFGHIJKL" +
             "</Salt2><Hash>aA==</Hash><ErrMsg></ErrMsg></RespOpenSession>",
         ZEB_SUCCESS, std::string(28, 'A') + "B"},
        {"only ErrorCode 0 and ErrMsg: an empty server salt",
         "<RespOpenSession><ErrorCode>0</ErrorCode><ErrMsg></ErrMsg></RespOpenSession>",
         ZEB_SUCCESS, ""},
        {"ErrorCode, Hash and ErrMsg",
         "<RespOpenSession><ErrorCode>0</ErrorCode><Hash>aA==</Hash><ErrMsg></ErrMsg>"
         "</RespOpenSession>",
         ZEB_INVALID_SERVER_DATA, ""},
        {"unknown root",
         "<RespClose><ErrorCode>0</ErrorCode><ErrMsg></ErrMsg></RespClose>",
         ZEB_INVALID_SERVER_DATA, ""},
        {"ErrorCode -1", "<OtherError><ErrorCode>-1</ErrorCode><ErrMsg></ErrMsg></OtherError>",
         ZEB_INVALID_SERVER_DATA, ""},
        {"ErrorCode empty", "<OtherError><ErrorCode></ErrorCode><ErrMsg></ErrMsg></OtherError>",
         ZEB_INVALID_SERVER_DATA, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        peer.script(openReply(c.body));
        writeConfig(peer.port());
        SessionHandle handle = kUntouched;
        ASSERT_EQ(open(&handle), c.rc);
        if (c.rc != ZEB_SUCCESS) {
            EXPECT_EQ(handle, kUntouched);
            EXPECT_EQ(connectionsTo(peer.port()), 0);
            EXPECT_FALSE(libraryInitialised());
            continue;
        }
        // The close request travels under the key of U, P, S1 and S2.
        auto requests = peer.requests(1);
        ASSERT_EQ(requests.size(), 1u);
        // This peer plays back a fixed reply and takes no part in the handshake, so it has to be
        // given the key. That can happen only after the opening request has shown the client's
        // salt, and must happen before the close is sent.
        const std::string key = handshakeOf(requests[0]).key(c.salt2);
        peer.setSessionKey(reinterpret_cast<const unsigned char *>(key.data()));
        ASSERT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
        requests = peer.requests(2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[1].decoded);
        EXPECT_EQ(requests[1].data, "");
    }
}

// Unlike a refused argument, this failure comes once the library is set up and the peer connected,
// so the open has both to undo before it returns.
TEST_F(SessionTest, AnUnansweredOpenTimesOut) {
    ScriptedPeer peer;
    peer.script(replySilence());
    writeConfig(peer.port(), 0);
    SessionHandle handle = kUntouched;
    EXPECT_EQ(open(&handle), ZEB_SERVER_TIMEOUT);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(connectionsTo(peer.port()), 0);
    EXPECT_FALSE(libraryInitialised());
}

TEST_F(SessionTest, ClosesOnlyAKnownHandle) {
    // Never opened: the library is not even initialised.
    EXPECT_EQ(KVDOzebCloseSession(1), ZEB_INVALID_HANDLE);
    EXPECT_FALSE(libraryInitialised());

    ScriptedPeer peer;
    serve(peer);
    writeConfig(peer.port());
    SessionHandle handle = kUntouched;
    ASSERT_EQ(open(&handle), ZEB_SUCCESS);
    // The table holds one session, so the next number is unknown. The refusal must not disturb the
    // session that is open: its connection, its error text and the library all stay as they were.
    EXPECT_EQ(KVDOzebCloseSession(handle + 1), ZEB_INVALID_HANDLE);
    EXPECT_TRUE(libraryInitialised());
    EXPECT_EQ(connectionsTo(peer.port()), 1);
    ResultCode rc = -1;
    EXPECT_EQ(lastError(handle, &rc), "");  // recorded against no session
    EXPECT_EQ(rc, ZEB_SUCCESS);
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
}

TEST_F(SessionTest, ClosesWhileTheServerIsGone) {
    auto peer = std::make_unique<ScriptedPeer>();
    serve(*peer);
    // The port is copied because the peer no longer exists when the connections to it are counted
    // at the end.
    const int port = peer->port();
    writeConfig(port);
    SessionHandle handle = kUntouched;
    ASSERT_EQ(open(&handle), ZEB_SUCCESS);
    peer.reset();
    // The server cannot answer the close request any more, yet the session, its connection and the
    // library are released and the caller sees success; a second close then finds no handle.
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
    EXPECT_EQ(connectionsTo(port), 0);
    EXPECT_FALSE(libraryInitialised());
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_INVALID_HANDLE);
}

// With the user identifier and the client's salt, which the trace holds,
// the client proof, or the server's salt (through the session key and the
// predictable start of every later message), would let a reader of the
// trace test password guesses.
TEST_F(SessionTest, TheTraceNeverShowsTheProofOrTheServersSalt) {
    ScriptedPeer peer;
    serve(peer);
    writeConfig(peer.port(), 1, 2);
    SessionHandle handle = kUntouched;
    ASSERT_EQ(open(&handle), ZEB_SUCCESS);
    ASSERT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);

    auto requests = peer.requests(1);
    ASSERT_FALSE(requests.empty());
    const Handshake h = handshakeOf(requests[0]);
    const std::string traced = log();
    // This shows that messages are traced at all; without it the checks for absent texts would
    // also pass on an empty log.
    EXPECT_NE(traced.find("Message sent to the server"), std::string::npos) << traced;
    // Finding one redacted element says nothing about the others, so the loop below visits each
    // Hash element in the trace. Its 23 is the length of this text: 6 for the opening tag, 10 for
    // the word in brackets and 7 for the closing tag.
    EXPECT_NE(traced.find("<Hash>(redacted)</Hash>"), std::string::npos) << traced;
    // Nor the server's proof: no Hash element shows its content.
    for (size_t at = traced.find("<Hash>"); at != std::string::npos;
         at = traced.find("<Hash>", at + 1))
        EXPECT_EQ(traced.compare(at, 23, "<Hash>(redacted)</Hash>"), 0) << traced.substr(at, 60);
    EXPECT_EQ(traced.find(h.proof), std::string::npos) << traced;
    // The hashed password stands in for the password in both proof and key, so it has to stay out
    // of the trace just as the password does.
    EXPECT_EQ(traced.find(h.p), std::string::npos) << traced;
    EXPECT_EQ(traced.find(kPassword), std::string::npos) << traced;
    EXPECT_NE(traced.find("<Salt2>(redacted)</Salt2>"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(kServerSalt), std::string::npos) << traced;
}

// The export reports any failure of the library's set-up as one code,
// sends nothing and leaves the library as it was.
TEST_F(SessionTest, ReportsAFailedSetUpAsInitFailed) {
    // With the library already up, the first allocation of the open would belong to a later step
    // and the test would check the wrong failure.
    ASSERT_FALSE(libraryInitialised());
    ScriptedPeer peer;
    serve(peer);
    writeConfig(peer.port());
    SessionHandle handle = kUntouched;
    // The first allocation is the set-up's own (its mutex).
    zebAllocFailAt(1);
    ResultCode rc = open(&handle);
    // The injected failure is switched off before the results are checked, so that it cannot reach
    // the second open below.
    zebAllocFailAt(0);
    EXPECT_EQ(rc, ZEB_INIT_FAILED);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_FALSE(libraryInitialised());
    EXPECT_EQ(peer.connections(), 0);

    // The next open sets the library up from the start.
    ASSERT_EQ(open(&handle), ZEB_SUCCESS);
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
}

// The export's entry line is written only while the library is set up (the
// trace needs its mutex); the operations' entry lines always are.
TEST_F(SessionTest, TracesTheEntriesOfOpenAndClose) {
    ScriptedPeer peer;
    serve(peer);
    writeConfig(peer.port(), 1, 2);
    SessionHandle h1 = kUntouched, h2 = kUntouched, h3 = kUntouched;
    ASSERT_EQ(open(&h1), ZEB_SUCCESS);
    ASSERT_EQ(KVDOzebCloseSession(h1), ZEB_SUCCESS);
    // Torn down, with the trace level still set: no export line.
    ASSERT_EQ(open(&h2), ZEB_SUCCESS);
    // Set up: the export's line comes first.
    ASSERT_EQ(open(&h3), ZEB_SUCCESS);
    // The session of h2 gets no close line, because the third open discards it without going
    // through the close operation.
    ASSERT_EQ(KVDOzebCloseSession(h3), ZEB_SUCCESS);

    const std::string traced = log();
    auto count = [&](const std::string &line) {
        int n = 0;
        for (size_t at = traced.find(line); at != std::string::npos; at = traced.find(line, at + 1))
            ++n;
        return n;
    };
    const std::string exportLine = "] KVDOzebOpenSession(127.0.0.1, 9, 5, alice, 5, reserved)\n";
    const std::string operationLine = "] vZEBOpenSession(127.0.0.1, 9, 5, alice, 5, reserved)\n";
    // Only the third of the three opens finds the library set up: the first starts from nothing,
    // and closing h1 took the library down again before the second.
    EXPECT_EQ(count(exportLine), 1) << traced;
    EXPECT_EQ(count(operationLine), 3) << traced;
    // The last operation line is that of the third open, the same call that wrote the export line,
    // so this compares the order within one call.
    EXPECT_LT(traced.find(exportLine), traced.rfind(operationLine)) << traced;
    EXPECT_EQ(count("] vZEBCloseSession(" + std::to_string(h1) + ")\n"), 1) << traced;
    EXPECT_EQ(count("] vZEBCloseSession(" + std::to_string(h3) + ")\n"), 1) << traced;
    EXPECT_EQ(count("] wZEBParseOpenSessionResp(<RespOpenSession>"), 3) << traced;
}

// Every allocation of an open made to fail in turn: each open fails cleanly
// or succeeds, and whatever reaches the server is the right request.
std::string openedReply() {
    return "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>" + std::string(kServerSalt) +
           "</Salt2><Hash>aA==</Hash><ErrMsg></ErrMsg></RespOpenSession>";
}

// A peer that answers the opening, and the configuration that leads to it.
struct OpenRun {
    ScopedTempDir dir;
    ScriptedPeer peer;
    // The checks need a fresh run for each round: a handle left over from an earlier success would
    // fail the comparison with kUntouched, and old requests would be checked again.
    SessionHandle handle = kUntouched;
    OpenRun() {
        peer.script(openReply(openedReply()));
        api::writeConfig(dir, peer.port());
    }
};

TEST_F(SessionTest, SurvivesEveryAllocationFailure) {
    // The host name's address, or the interfaces' when the look-up failed
    // (an allocation failure inside it looks the same as a name without an
    // address).
    char interfaces[16] = {0};
    // This address and the tail below are worked out before the rounds start, so no injected
    // failure can spoil the expected texts.
    ASSERT_EQ(wZEBGetInterfaceAddress(interfaces, sizeof interfaces), ZEB_SUCCESS);
    const std::string tail = "</ClientIPAddr><SysUserName>" + base64(systemUserName()) +
                             "</SysUserName></ReqOpenSession>";
    std::map<ResultCode, int> outcomes;
    const long allocations = zebtest::forEachAllocationFailure<OpenRun>(
        [this](OpenRun &r) { return open(&r.handle); },
        [&](long n, ResultCode rc, OpenRun &r) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            // Round 0 runs without a failure and has to succeed; round n makes the nth allocation
            // fail.
            if (n == 0) {
                ASSERT_EQ(rc, ZEB_SUCCESS);
            } else {
                ++outcomes[rc];
            }
            // An open may succeed in spite of a failed allocation, for instance when the host name
            // look-up falls back to the interfaces. It then has to be a full session that can be
            // closed.
            if (rc == ZEB_SUCCESS) {
                EXPECT_NE(r.handle, kUntouched);
                EXPECT_EQ(KVDOzebCloseSession(r.handle), ZEB_SUCCESS);
            } else {
                // The peer's reply carries ErrorCode 0, so a failure has to come from the library,
                // whose codes are expected between 10001 and 10035.
                EXPECT_TRUE(rc > 10000 && rc <= 10035) << rc;
                EXPECT_EQ(r.handle, kUntouched);
                EXPECT_FALSE(libraryInitialised());
            }
            EXPECT_EQ(connectionsTo(r.peer.port()), 0);
            for (const PeerRequest &request : r.peer.requests()) {
                // Successful rounds may also have sent a close request, which has operation code 2
                // and no body to compare.
                if (request.opCode != 0) continue;
                const Handshake h = handshakeOf(request);
                const std::string head = "<ReqOpenSession><UserID>" + base64(kUser) +
                                         "</UserID><AuthnType>" + base64("basic") +
                                         "</AuthnType><Salt1>" + h.s1 + "</Salt1><Hash>" +
                                         h.proof + "</Hash><ClientIPAddr>";
                // Either address is acceptable, but nothing else in the body may differ. The usual
                // one is tried first, and the second comparison reports the difference when
                // neither matches.
                if (request.data != head + base64(localAddress()) + tail) {
                    EXPECT_EQ(request.data, head + base64(interfaces) + tail);
                }
                EXPECT_EQ(request.lang, "en-US");
            }
        });
    ASSERT_GT(allocations, 0);
    // At least one round has to end in the out-of-memory code, or the injected failures would not
    // have been shown to reach the open.
    EXPECT_GT(outcomes[ZEB_NO_MEMORY], 0);
    for (const auto &[rc, count] : outcomes) std::printf("  result %d: %d times\n", rc, count);
}

}  // namespace
