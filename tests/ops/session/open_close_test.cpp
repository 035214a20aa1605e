// vZEBOpenSession and vZEBCloseSession against the scripted peer, with the
// session record inspected in the table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/session_table.h"
#include "protect/base64.h"
#include "ops/session.h"
#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "support/peer/peer.h"
#include "support/alloc_failures.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/mutex_namespace.h"
#include "support/vectors.h"

namespace {

// Drives the session calls against a scripted peer and checks both sides: the record in the
// session table and the requests the peer received. An open reads the peer's port from a
// configuration file, and its record then supplies the identifier and sequence number that the
// close request carries. The environment sets the mutex names and starts the trace before the
// tests, and afterwards frees the session table before the trace. The close is tested on its
// normal path, when memory runs out, and for a record listed without a connection.
class MutexNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        zebtest::MutexNamespace("ops_session").apply();  // the same in every file of the program
        wZEBInitTrace();
    }
    void TearDown() override {
        wZEBFreeSessionTable();
        wZEBFreeTrace();
    }
};
// Registration happens while static objects are initialised, so the environment is in place before
// the tests are run. Googletest takes ownership of the object; the pointer exists only to make the
// call happen.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new MutexNamespace);

// Returns the text of the first element with this name, or an empty string when there is no start
// tag. Without an end tag, find gives npos and substr runs to the end of the text.
std::string inner(const std::string &xml, const std::string &name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t start = xml.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    return xml.substr(start, xml.find(close, start) - start);
}

// Each copy stops one byte short of its field, and the cleared structure supplies the terminator
// that strncpy omits for a text that fills the field.
UserCredentials credentials(const char *authnType, const char *user, const char *password) {
    UserCredentials c;
    std::memset(&c, 0, sizeof c);
    c.size = ZEB_CREDENTIALS_SIZE;
    std::strncpy(c.authnType, authnType, sizeof c.authnType - 1);
    std::strncpy(c.userId, user, sizeof c.userId - 1);
    std::strncpy(c.password, password, sizeof c.password - 1);
    return c;
}

TEST(OpenSession, FillsTheSessionRecord) {
    ScopedTempDir dir;
    ScriptedPeer peer;
    const std::string salt2 = "U2VydmVyU2FsdA==";
    peer.serveSession("bob", "pw", "SESSION-0123456789", salt2,
                      [](int, const std::string &) { return std::string(); });
    // The peer's port reaches the client through this file, and the timeout of 3 must come back as
    // timeoutMinutes in the record.
    dir.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" +
                                       std::to_string(peer.port()) +
                                       "</port><timeout>3</timeout></configuration>");
    UserCredentials c = credentials("kerberos", "bob", "pw");
    SessionHandle handle = 0;
    ASSERT_EQ(vZEBOpenSession("127.0.0.1", 9, &c, "en-US", 5, &handle, 77), ZEB_SUCCESS);

    SessionRecord *record = nullptr;
    ASSERT_EQ(wZEBGetSessionInfoFromTable(handle, &record), ZEB_SUCCESS);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, static_cast<int32_t>(sizeof(SessionRecord)));
    EXPECT_EQ(record->handle, handle);
    EXPECT_STREQ(record->serverHost, "127.0.0.1");
    EXPECT_EQ(record->protocol, 1);
    EXPECT_EQ(record->port, peer.port());
    EXPECT_EQ(record->timeoutMinutes, 3);
    EXPECT_EQ(record->seqNum, 0);
    EXPECT_GT(record->socketHandle, 0);
    EXPECT_STREQ(record->sessionId, "SESSION-0123456789");
    EXPECT_GT(std::strlen(record->serverVersion), 0u);
    EXPECT_STREQ(record->userId, "bob");
    EXPECT_STREQ(record->authnType, "kerberos");
    // SHA-1 gives 20 bytes, so its base64 text is 28 characters long. The handshake goes on with
    // this text, not with the digest's raw bytes.
    const std::string p = base64(sha1("pw"));
    EXPECT_EQ(std::string(record->passwordHash), p);
    EXPECT_STREQ(record->lastErrorText, "");
    EXPECT_STREQ(record->lang, "en-US");

    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    const std::string s1 = inner(requests[0].data, "Salt1");
    // The client supplies Salt1 in its opening request, so it must be read from there before the
    // key can be recomputed. Both salts enter the hash in the text form in which they are sent,
    // and the first 16 of the 20 digest bytes form the key.
    const std::string key = sha1("bob" + p + s1 + salt2).substr(0, 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record->sessionKey), 16), key);

    // The close request carries the next sequence number; the session is
    // gone afterwards.
    ASSERT_EQ(vZEBCloseSession(handle), ZEB_SUCCESS);
    requests = peer.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].opCode, 2);
    EXPECT_EQ(requests[1].seqNum, 1);
    EXPECT_EQ(requests[1].sessionId, "SESSION-0123456789");
    EXPECT_TRUE(requests[1].decoded);
    EXPECT_EQ(wZEBGetSessionInfoFromTable(handle, &record), ZEB_INVALID_HANDLE);
    EXPECT_EQ(vZEBCloseSession(handle), ZEB_INVALID_HANDLE);
}

// The request carries the whole authentication type (64 characters); the
// record keeps 63 of it, and the session identifier whole at its limit.
TEST(OpenSession, CutsTheTextsToTheRecordsFields) {
    ScopedTempDir dir;
    ScriptedPeer peer;
    const std::string sessionId(32, 'S');
    peer.serveSession("bob", "pw", sessionId, "U2FsdA==",
                      [](int, const std::string &) { return std::string(); });
    dir.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" +
                                       std::to_string(peer.port()) +
                                       "</port><timeout>1</timeout></configuration>");
    const std::string authnType(64, 'k');
    UserCredentials c = credentials(authnType.c_str(), "bob", "pw");
    ASSERT_EQ(std::strlen(c.authnType), 64u);
    SessionHandle handle = 0;
    ASSERT_EQ(vZEBOpenSession("127.0.0.1", 9, &c, "", 0, &handle, 0), ZEB_SUCCESS);

    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(inner(requests[0].data, "AuthnType"), base64(authnType));
    EXPECT_EQ(requests[0].lang, "");
    SessionRecord *record = nullptr;
    ASSERT_EQ(wZEBGetSessionInfoFromTable(handle, &record), ZEB_SUCCESS);
    EXPECT_EQ(std::string(record->authnType), authnType.substr(0, 63));
    EXPECT_EQ(std::string(record->sessionId), sessionId);
    EXPECT_STREQ(record->lang, "");
    ASSERT_EQ(vZEBCloseSession(handle), ZEB_SUCCESS);
}

// A close whose context cannot be had changes nothing: the session stays
// listed with its connection and no text is recorded. Any later allocation
// failure only keeps the close request from being sent.
struct OpenedSession {
    ScopedTempDir dir;
    // Members are destroyed after the destructor's body, so the peer and the directory still exist
    // while the destructor closes the session.
    ScriptedPeer peer;
    SessionHandle handle = 0;
    OpenedSession() {
        peer.serveSession("bob", "pw", "SID-7", "U2FsdA==",
                          [](int, const std::string &) { return std::string(); });
        dir.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" +
                                           std::to_string(peer.port()) +
                                           "</port><timeout>1</timeout></configuration>");
        UserCredentials c = credentials("basic", "bob", "pw");
        EXPECT_EQ(vZEBOpenSession("127.0.0.1", 9, &c, "en-US", 5, &handle, 0), ZEB_SUCCESS);
    }
    // Rounds in which the close was refused leave the session listed; closing it here keeps
    // connections from piling up over the rounds.
    ~OpenedSession() {
        SessionRecord *record = nullptr;
        if (wZEBGetSessionInfoFromTable(handle, &record) == ZEB_SUCCESS) vZEBCloseSession(handle);
    }
};

TEST(CloseSession, AnAllocationFailureBeforeTheRequestLeavesTheSessionOpen) {
    int refused = 0;
    int closed = 0;
    zebtest::forEachAllocationFailure<OpenedSession>(
        [](OpenedSession &s) { return vZEBCloseSession(s.handle); },
        [&](long n, ResultCode rc, OpenedSession &s) {
            SCOPED_TRACE(n);
            SessionRecord *record = nullptr;
            // The result code chooses the branch, not n, because a close can succeed although an
            // allocation failed.
            if (rc == ZEB_SUCCESS) {
                ++closed;
                EXPECT_EQ(wZEBGetSessionInfoFromTable(s.handle, &record), ZEB_INVALID_HANDLE);
            } else {
                ASSERT_EQ(rc, ZEB_NO_MEMORY);
                ++refused;
                ASSERT_EQ(wZEBGetSessionInfoFromTable(s.handle, &record), ZEB_SUCCESS);
                EXPECT_EQ(record->seqNum, 0);
                EXPECT_STREQ(record->lastErrorText, "");
                ASSERT_GT(record->socketHandle, 0);
                // F_GETFD fails on a closed descriptor, so this proves that the connection is
                // still open without touching its traffic.
                EXPECT_NE(fcntl(record->socketHandle, F_GETFD), -1);
            }
            // A refused close sends nothing and uses up no sequence number;
            // a close sends its request at most once.
            auto requests = s.peer.requests(2, rc == ZEB_SUCCESS ? 200 : 50);
            // The opening request counts as one, so a refused close leaves exactly one request and
            // a successful close leaves one or two.
            ASSERT_GE(requests.size(), 1u);
            ASSERT_LE(requests.size(), rc == ZEB_SUCCESS ? 2u : 1u);
            if (requests.size() == 2) {
                EXPECT_EQ(requests[1].opCode, 2);
                EXPECT_EQ(requests[1].seqNum, 1);
            }
        });
    // Without both counts the test could pass while one of the branches never ran.
    EXPECT_GT(refused, 0);
    EXPECT_GT(closed, 0);
}

// A record listed by hand, without a connection: the close's exchange makes
// one, and that is the one closed, never descriptor 0.
TEST(CloseSession, ClosesTheConnectionTheExchangeMade) {
    ScriptedPeer peer;
    // The test may itself have been started without standard input, so the state is noted first
    // and compared afterwards.
    const bool stdinOpen = fcntl(0, F_GETFD) != -1;
    ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
    // Zeroed memory gives a socketHandle of 0, which here stands for no connection, not for
    // descriptor 0.
    auto *record = static_cast<SessionRecord *>(zebCalloc(1, sizeof(SessionRecord)));
    ASSERT_NE(record, nullptr);
    record->size = sizeof(SessionRecord);
    std::strcpy(record->serverHost, "127.0.0.1");
    record->protocol = 1;
    record->port = peer.port();
    record->timeoutMinutes = 0;
    // The close counts up before it sends, so 6 here becomes 7 in its request.
    record->seqNum = 6;
    std::strcpy(record->sessionId, "SID-42");
    std::strcpy(record->lang, "en-US");
    SessionHandle handle = 0;
    ASSERT_EQ(wZEBAddSessionToTable(record, &handle), ZEB_SUCCESS);

    ASSERT_EQ(vZEBCloseSession(handle), ZEB_SUCCESS);
    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opCode, 2);
    EXPECT_EQ(requests[0].seqNum, 7);
    EXPECT_TRUE(requests[0].decoded);
    EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdinOpen);
}

}  // namespace
