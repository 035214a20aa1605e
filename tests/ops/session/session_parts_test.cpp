// The opening request's former and parser, the handshake derivations and
// the local facts, driven with plain texts.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "protect/base64.h"
#include "ops/session.h"
#include "platform/alloc.h"
#include "platform/interfaces.h"
#include "platform/named_mutex.h"
#include "support/alloc_failures.h"
#include "support/tempdir.h"
#include "support/vectors.h"
#include "trace/trace.h"
#include "support/mutex_namespace.h"
#include "ops/handshake.h"
#include "ops/local_facts.h"

namespace {

// Calls the building blocks of opening a session one at a time, without a peer: forming the
// request, parsing the reply, deriving digest, proof and key, and finding the user name and the
// local address. Expected values come from vector files, from the system or from texts built
// beside the case. Faults are brought about through an allocation failure switch and a replaceable
// interface table. These settings and the trace level outlast a single call, so each test that
// changes one switches it off again before it ends.
class MutexNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        zebtest::MutexNamespace("ops_session").apply();  // the same in every file of the program
    }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new MutexNamespace);

// Zeroes the field, then copies at most width - 1 bytes, so the text ends in a terminator whatever
// its length: a field of 30 bytes keeps 29 characters of a longer text.
void fill(char *field, size_t width, const std::string &text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// The request of the first handshake case, as the reference message has it.
OpenSessionRequest referenceRequest() {
    const nlohmann::json vectors = loadVectors("handshake.json");
    const auto &c = vectors["cases"][0];
    OpenSessionRequest r{};
    fill(r.UserID, sizeof r.UserID, hexToBytes(c["userId_utf8_hex"]));
    fill(r.AuthnType, sizeof r.AuthnType, "basic");
    fill(r.Salt1, sizeof r.Salt1, c["S1"]);
    fill(r.Hash, sizeof r.Hash, c["proof"]);
    // The address and the user name are fixed here, not taken from the machine, because the result
    // is compared with a stored reference message.
    fill(r.ClientIPAddr, sizeof r.ClientIPAddr, "127.0.0.1");
    fill(r.SysUserName, sizeof r.SysUserName, "tester");
    return r;
}

std::string referenceBody() {
    const nlohmann::json vectors = loadVectors("messages.json");
    for (const auto &c : vectors["cases"])
        if (c["what"] == "opening request") return c["reqData"];
    // A fatal assertion cannot be used in a function that returns a value, so a missing case is
    // recorded as a non-fatal failure.
    ADD_FAILURE() << "no opening request in messages.json";
    return {};
}

// ---- Former ---------------------------------------------------------------

TEST(FormOpenSessionReqData, ReproducesTheReferenceRequest) {
    OpenSessionRequest r = referenceRequest();
    char out[1025];
    // Filled with 'x' so that a missing terminator shows: the comparison below would then run on
    // into the filler.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(wZEBFormOpenSessionReqData(&r, out, sizeof out), ZEB_SUCCESS);
    EXPECT_EQ(std::string(out), referenceBody());
}

TEST(FormOpenSessionReqData, RefusesABodyWithoutRoomForItsTerminator) {
    OpenSessionRequest r = referenceRequest();
    const std::string expected = referenceBody();
    std::string out(expected.size() + 1, 'x');
    // Exactly the body's length: the last character would be lost.
    EXPECT_EQ(wZEBFormOpenSessionReqData(&r, out.data(), static_cast<int>(expected.size())),
              ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(wZEBFormOpenSessionReqData(&r, out.data(), 10), ZEB_BUFFER_TOO_SMALL);
    ASSERT_EQ(wZEBFormOpenSessionReqData(&r, out.data(), static_cast<int>(expected.size() + 1)),
              ZEB_SUCCESS);
    // Reading through c_str stops at the terminator, which is itself one of the characters of out.
    EXPECT_EQ(std::string(out.c_str()), expected);
}

TEST(FormOpenSessionReqData, RefusesMissingArguments) {
    OpenSessionRequest r = referenceRequest();
    char out[1025];
    EXPECT_EQ(wZEBFormOpenSessionReqData(nullptr, out, sizeof out), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormOpenSessionReqData(&r, nullptr, sizeof out), ZEB_INVALID_PARAMETER);
}

// An empty authentication type (the server decides what it accepts) is
// sent as an empty element, not refused.
TEST(FormOpenSessionReqData, WritesAnEmptyTextAsAnEmptyElement) {
    OpenSessionRequest r = referenceRequest();
    r.AuthnType[0] = '\0';
    char out[1025] = {0};
    ASSERT_EQ(wZEBFormOpenSessionReqData(&r, out, sizeof out), ZEB_SUCCESS);
    std::string expected = referenceBody();
    const std::string coded = "<AuthnType>" + base64("basic") + "</AuthnType>";
    ASSERT_NE(expected.find(coded), std::string::npos);
    expected.replace(expected.find(coded), coded.size(), "<AuthnType></AuthnType>");
    EXPECT_EQ(std::string(out), expected);
}

// A record whose fields carry no terminator is read no further than each
// field (the record is the whole heap block, so a read beyond its last
// field would leave the block).
TEST(FormOpenSessionReqData, ReadsUnterminatedFieldsWithinTheirWidths) {
    auto r = std::make_unique<OpenSessionRequest>();
    // Not a single zero byte is left in the record, so only the former's own limits can end a
    // field.
    std::memset(r.get(), 'A', sizeof *r);
    char out[1025] = {0};
    ASSERT_EQ(wZEBFormOpenSessionReqData(r.get(), out, sizeof out), ZEB_SUCCESS);
    const std::string body = out;
    // For this field the limit is its size less one, and the text travels in base64, as do the
    // authentication type and the system user name.
    EXPECT_NE(body.find("<UserID>" + base64(std::string(sizeof r->UserID - 1, 'A')) + "</UserID>"),
              std::string::npos);
    EXPECT_NE(body.find("<AuthnType>" + base64(std::string(64, 'A')) + "</AuthnType>"),
              std::string::npos);
    // Salt1 goes in uncoded, unlike the other fields checked here, and is cut to 29 characters.
    EXPECT_NE(body.find("<Salt1>" + std::string(29, 'A') + "</Salt1>"), std::string::npos);
    EXPECT_NE(body.find("<SysUserName>" + base64(std::string(128, 'A')) + "</SysUserName>"),
              std::string::npos);
}

// The proof, the user identifier and the salts together would let a reader
// of the trace test password guesses: the trace shows the proof redacted.
TEST(FormOpenSessionReqData, TracesTheBodyWithTheProofRedacted) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    OpenSessionRequest r = referenceRequest();
    char out[1025];
    // The result is checked only after the trace has been switched off and freed. A failing ASSERT
    // returns at once and would otherwise leave tracing on for the tests that follow.
    ResultCode rc = wZEBFormOpenSessionReqData(&r, out, sizeof out);
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    ASSERT_EQ(rc, ZEB_SUCCESS);

    const std::string proof = loadVectors("handshake.json")["cases"][0]["proof"];
    const std::string log = dir.readFile("zebtrace.log");
    EXPECT_EQ(log.find(proof), std::string::npos) << log;
    // The parameter line must hide the proof just as the body does; in second place it shows 5,
    // not the text of the authentication type.
    EXPECT_NE(log.find("wZEBFormOpenSessionReqData(alice, 5, AAECAwQFBgcICQoLDA0ODxAREhM=, "
                       "(redacted), 127.0.0.1, tester)"),
              std::string::npos)
        << log;
    std::string redacted = referenceBody();
    redacted.replace(redacted.find(proof), proof.size(), "(redacted)");
    EXPECT_NE(log.find("XML Request Data- " + redacted), std::string::npos) << log;
}

// ---- Parser ---------------------------------------------------------------

// The server's Hash is a proof over the password's digest as well.
// The server's proof and salt are left out of the trace: with the user
// identifier and the client's salt they would let a reader test password
// guesses offline (the salt through the session key and the predictable
// start of every later message).
TEST(ParseOpenSessionResp, TracesTheBodyWithTheServersProofAndSaltRedacted) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    const std::string body =
        "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>c2VydmVyIHNhbHQ=</Salt2>"
        "<Hash>c2VydmVyIHByb29m</Hash><ErrMsg></ErrMsg></RespOpenSession>";
    int32_t serverError = 0;
    char message[513], salt[30], hash[30];
    ResultCode rc = wZEBParseOpenSessionResp(body.c_str(), &serverError, message, 513, salt, 30,
                                             hash, 30);
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    ASSERT_EQ(rc, ZEB_SUCCESS);
    EXPECT_STREQ(hash, "c2VydmVyIHByb29m");
    EXPECT_STREQ(salt, "c2VydmVyIHNhbHQ=");
    const std::string log = dir.readFile("zebtrace.log");
    EXPECT_NE(log.find("wZEBParseOpenSessionResp(<RespOpenSession><ErrorCode>0</ErrorCode>"
                       "<Salt2>(redacted)</Salt2><Hash>(redacted)</Hash><ErrMsg></ErrMsg>"
                       "</RespOpenSession>)"),
              std::string::npos)
        << log;
    // Searching the whole log also finds a value written by some line other than the one matched
    // above.
    EXPECT_EQ(log.find("c2VydmVyIHByb29m"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VydmVyIHNhbHQ="), std::string::npos) << log;
}

// One reply and what must come of it. The output fields are compared for every result but
// ZEB_INVALID_XML, so they also fix what the parser leaves behind when it rejects well-formed
// data.
struct ParseCase {
    const char *what;
    std::string body;
    ResultCode rc;
    int32_t serverError;
    std::string salt, hash, message;
};

std::string element(const std::string &name, const std::string &text) {
    return "<" + name + ">" + text + "</" + name + ">";
}
std::string resp(const std::string &inner, const std::string &root = "RespOpenSession") {
    return element(root, inner);
}

TEST(ParseOpenSessionResp, ReadsTheShapesTheServerMaySend) {
    const std::string ok = base64("Welcome");
    // The "%s" must come back untouched, which would go wrong if the message were used as a format
    // string.
    const std::string denied = base64("Access denied 100%s");
    // Element counts in the names include the root: the parser accepts three elements or five, and
    // "four elements" is a root with three children. A rejected reply may still fill outputs: with
    // Extra in place of Hash, the salt is S2 and the message is Welcome. The code 4294967301 is
    // 2^32 + 5 and would turn into 5 if cut to 32 bits, so it must be rejected; 2147483647 is the
    // largest accepted, and 0042 reads as decimal 42.
    const ParseCase cases[] = {
        {"success", resp(element("ErrorCode", "0") + element("Salt2", "U2FsdA==") +
                         element("Hash", "SGFzaA==") + element("ErrMsg", ok)),
         ZEB_SUCCESS, 0, "U2FsdA==", "SGFzaA==", "Welcome"},
        {"refusal under OtherError",
         resp(element("ErrorCode", "5") + element("ErrMsg", denied), "OtherError"), ZEB_SUCCESS,
         5, "", "", "Access denied 100%s"},
        {"refusal under RespOpenSession", resp(element("ErrorCode", "0042") + element("ErrMsg", denied)),
         ZEB_SUCCESS, 42, "", "", "Access denied 100%s"},
        {"only Salt2 and Hash", resp(element("Salt2", "S2") + element("Hash", "H")), ZEB_SUCCESS, 0,
         "S2", "H", ""},
        {"only ErrorCode 0 and ErrMsg", resp(element("ErrorCode", "0") + element("ErrMsg", ok)),
         ZEB_SUCCESS, 0, "", "", "Welcome"},
        {"children beyond the fourth are not read",
         resp(element("ErrorCode", "0") + element("Salt2", "S2") + element("Hash", "H") +
              element("ErrMsg", ok) + element("Junk", "1") + element("ErrorCode", "x")),
         ZEB_SUCCESS, 0, "S2", "H", "Welcome"},
        {"four elements", resp(element("ErrorCode", "0") + element("Hash", "H") + element("ErrMsg", ok)),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"two elements", resp(element("ErrorCode", "0")), ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"root alone", resp(""), ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"unknown root",
         resp(element("ErrorCode", "0") + element("Salt2", "S2") + element("Hash", "H") +
                  element("ErrMsg", ok),
              "RespOther"),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"five elements, one not recognised",
         resp(element("ErrorCode", "0") + element("Salt2", "S2") + element("Extra", "H") +
              element("ErrMsg", ok)),
         ZEB_INVALID_SERVER_DATA, 0, "S2", "", "Welcome"},
        {"three elements, one not recognised", resp(element("ErrorCode", "0") + element("Extra", "x")),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"ErrorCode -1", resp(element("ErrorCode", "-1") + element("ErrMsg", ok)),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"ErrorCode empty", resp(element("ErrorCode", "") + element("ErrMsg", ok)),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"ErrorCode with a space", resp(element("ErrorCode", " 5") + element("ErrMsg", ok)),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"ErrorCode beyond the code's range", resp(element("ErrorCode", "4294967301") + element("ErrMsg", ok)),
         ZEB_INVALID_SERVER_DATA, 0, "", "", ""},
        {"largest ErrorCode", resp(element("ErrorCode", "2147483647") + element("ErrMsg", ok)),
         ZEB_SUCCESS, 2147483647, "", "", "Welcome"},
        {"Salt2 and Hash cut to 29 characters",
         resp(element("Salt2", std::string(40, 's')) + element("Hash", std::string(40, 'h'))),
         ZEB_SUCCESS, 0, std::string(29, 's'), std::string(29, 'h'), ""},
        {"not well-formed", "<RespOpenSession><ErrorCode>0</ErrorCode>", ZEB_INVALID_XML, 0, "", "", ""},
        {"empty body", "", ZEB_INVALID_XML, 0, "", "", ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A start value that no case expects, so a result of 0 proves that the parser wrote it.
        int32_t serverError = -7;
        char message[513] = {0};
        char salt[30];
        // The salt buffer has no zero byte beforehand, so replies without Salt2 show that the
        // parser itself stores an empty text.
        std::memset(salt, 'q', sizeof salt);
        char hash[30] = {0};
        EXPECT_EQ(wZEBParseOpenSessionResp(c.body.c_str(), &serverError, message, sizeof message,
                                           salt, sizeof salt, hash, sizeof hash),
                  c.rc);
        if (c.rc == ZEB_INVALID_XML) continue;
        EXPECT_EQ(serverError, c.serverError);
        EXPECT_EQ(std::string(salt), c.salt);
        EXPECT_EQ(std::string(hash), c.hash);
        EXPECT_EQ(std::string(message), c.message);
    }
}

TEST(ParseOpenSessionResp, ReadsOnlyTheFirst980Characters) {
    const std::string head = "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>S2</Salt2><Hash>";
    const std::string tail = "</Hash><ErrMsg></ErrMsg></RespOpenSession>";
    int32_t serverError = 0;
    char message[513], salt[30], hash[30];
    // 980 characters in all: read whole.
    std::string fits = head + std::string(980 - head.size() - tail.size(), 'h') + tail;
    // The head has 64 characters and the tail 42, so 874 of 'h' fill the body to 980. The hash
    // buffer keeps 29 of them, which is no error.
    ASSERT_EQ(fits.size(), 980u);
    EXPECT_EQ(wZEBParseOpenSessionResp(fits.c_str(), &serverError, message, sizeof message, salt,
                                       sizeof salt, hash, sizeof hash),
              ZEB_SUCCESS);
    // One more: the end tag of the root is cut off.
    std::string longer = head + std::string(981 - head.size() - tail.size(), 'h') + tail;
    // With 875 of 'h' the body has 981 characters. Only the final '>' falls away, yet that leaves
    // the root unclosed.
    EXPECT_EQ(wZEBParseOpenSessionResp(longer.c_str(), &serverError, message, sizeof message,
                                       salt, sizeof salt, hash, sizeof hash),
              ZEB_INVALID_XML);
}

TEST(ParseOpenSessionResp, CutsTheMessageToItsBuffer) {
    // 717 characters of ErrMsg are decoded (537 bytes); the 512-byte buffer
    // keeps 511 of them.
    std::string text;
    // 600 bytes become 800 base64 characters, more than the 717 that are decoded. Those hold 179
    // whole groups of four, thus 179 * 3 = 537 bytes, and the one character left over yields
    // nothing.
    for (int i = 0; i < 600; ++i) text += static_cast<char>('a' + i % 26);
    const std::string body =
        resp(element("ErrorCode", "9") + element("ErrMsg", base64(text)), "OtherError");
    // At 866 characters the body stays under the limit of 980, so the cut seen below comes from
    // the message handling alone.
    ASSERT_LE(body.size(), 980u);
    int32_t serverError = 0;
    char message[600];
    std::memset(message, 'z', sizeof message);
    char salt[30], hash[30] = {0};
    ASSERT_EQ(wZEBParseOpenSessionResp(body.c_str(), &serverError, message, 512, salt, sizeof salt,
                                       hash, sizeof hash),
              ZEB_SUCCESS);
    EXPECT_EQ(serverError, 9);
    EXPECT_EQ(std::string(message), text.substr(0, 511));
    EXPECT_EQ(message[512], 'z');  // nothing written beyond the given size

    // With room for all of it, the decoding stops after 717 characters.
    ASSERT_EQ(wZEBParseOpenSessionResp(body.c_str(), &serverError, message, sizeof message, salt,
                                       sizeof salt, hash, sizeof hash),
              ZEB_SUCCESS);
    EXPECT_EQ(std::string(message), text.substr(0, 537));
}

TEST(ParseOpenSessionResp, RefusesMissingOrSmallBuffers) {
    // The body is valid, so each refusal below can come only from the argument that was changed.
    const std::string body = resp(element("Salt2", "S2") + element("Hash", "H"));
    int32_t serverError = 0;
    char message[513], salt[30], hash[30];
    const char *b = body.c_str();
    EXPECT_EQ(wZEBParseOpenSessionResp(nullptr, &serverError, message, 513, salt, 30, hash, 30),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, nullptr, message, 513, salt, 30, hash, 30),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, nullptr, 513, salt, 30, hash, 30),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, message, 513, nullptr, 30, hash, 30),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, message, 513, salt, 30, nullptr, 30),
              ZEB_INVALID_PARAMETER);
    // The smallest sizes accepted are 512 for the message and 29 for salt and hash. A 20-byte
    // SHA-1 digest takes 28 base64 characters, which with the terminator makes 29; one byte less
    // is refused even though S2 and H would fit.
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, message, 511, salt, 30, hash, 30),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, message, 513, salt, 28, hash, 30),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, message, 513, salt, 30, hash, 28),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseOpenSessionResp(b, &serverError, message, 512, salt, 29, hash, 29),
              ZEB_SUCCESS);
    EXPECT_EQ(std::string(salt), "S2");
}

TEST(ParseOpenSessionResp, ReportsAnAllocationFailureAsNoMemory) {
    const std::string body =
        resp(element("ErrorCode", "0") + element("Salt2", "S2") + element("Hash", "H") +
             element("ErrMsg", base64("hi")));
    int32_t serverError = 0;
    char message[513], salt[30], hash[30];
    // The parser is run repeatedly with an allocation made to fail; n is 0 for the run without a
    // failure, which must succeed. The other runs must report ZEB_NO_MEMORY and not take a failed
    // allocation for bad XML.
    const long allocations = zebtest::forEachAllocationFailure(
        [&] {
            return wZEBParseOpenSessionResp(body.c_str(), &serverError, message, 513, salt, 30,
                                            hash, 30);
        },
        [](long n, ResultCode rc) { EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY) << n; });
    EXPECT_GT(allocations, 0);
}

// ---- Handshake derivations -----------------------------------------------

TEST(Handshake, MatchesTheKnownAnswers) {
    const nlohmann::json vectors = loadVectors("handshake.json");
    for (const auto &c : vectors["cases"]) {
        const std::string user = hexToBytes(c["userId_utf8_hex"]);
        SCOPED_TRACE(user);
        char password[130] = {0};
        const std::string pw = hexToBytes(c["password_hex"]);
        ASSERT_LT(pw.size(), sizeof password);
        std::memcpy(password, pw.data(), pw.size());

        char p[30] = {0};
        // The steps are chained: the digest text computed here, not the one in the vector file,
        // goes into the proof and the key.
        ASSERT_EQ(wZEBPasswordDigestText(password, p, sizeof p), ZEB_SUCCESS);
        EXPECT_EQ(std::string(p), c["P"].get<std::string>());

        const std::string s1 = c["S1"];
        char proof[30] = {0};
        ASSERT_EQ(wZEBClientProof(user.c_str(), p, s1.c_str(), proof, sizeof proof), ZEB_SUCCESS);
        EXPECT_EQ(std::string(proof), c["proof"].get<std::string>());

        const std::string s2 = c["S2"];
        unsigned char key[16] = {0};
        ASSERT_EQ(wZEBDeriveSessionKey(user.c_str(), p, s1.c_str(), s2.c_str(), key), ZEB_SUCCESS);
        EXPECT_EQ(bytesToHex(std::string(reinterpret_cast<char *>(key), sizeof key)),
                  c["sessionKey_hex"].get<std::string>());
    }
}

TEST(Handshake, UsesOnlyThePasswordsFirst128Bytes) {
    // Two passwords alike in their first 128 characters, one of them filling
    // the whole field without a terminator.
    auto a = std::make_unique<char[]>(130);
    // All 130 bytes are 'p' and the heap block ends right there, so a search for a terminator
    // would run out of the block.
    std::memset(a.get(), 'p', 130);
    char b[130] = {0};
    std::memset(b, 'p', 128);
    // Index 128 is the 129th byte, the first one past the limit; changing it must not change the
    // digest.
    b[128] = 'Q';
    char c[130] = {0};
    // One character shorter than the limit: its digest must differ, which proves that the 128th
    // byte does count.
    std::memset(c, 'p', 127);
    char pa[30] = {0}, pb[30] = {0}, pc[30] = {0};
    ASSERT_EQ(wZEBPasswordDigestText(a.get(), pa, sizeof pa), ZEB_SUCCESS);
    ASSERT_EQ(wZEBPasswordDigestText(b, pb, sizeof pb), ZEB_SUCCESS);
    ASSERT_EQ(wZEBPasswordDigestText(c, pc, sizeof pc), ZEB_SUCCESS);
    EXPECT_STREQ(pa, pb);
    EXPECT_STRNE(pa, pc);

    // So the proof and the key agree as well.
    char proofA[30], proofB[30];
    ASSERT_EQ(wZEBClientProof("u", pa, "S1", proofA, sizeof proofA), ZEB_SUCCESS);
    ASSERT_EQ(wZEBClientProof("u", pb, "S1", proofB, sizeof proofB), ZEB_SUCCESS);
    EXPECT_STREQ(proofA, proofB);
    unsigned char keyA[16], keyB[16];
    ASSERT_EQ(wZEBDeriveSessionKey("u", pa, "S1", "S2", keyA), ZEB_SUCCESS);
    ASSERT_EQ(wZEBDeriveSessionKey("u", pb, "S1", "S2", keyB), ZEB_SUCCESS);
    EXPECT_EQ(std::memcmp(keyA, keyB, sizeof keyA), 0);
}

// ---- Local facts ----------------------------------------------------------

std::string effectiveUserName() {
    struct passwd *pw = getpwuid(geteuid());
    // A user without an entry in the user database, as in some containers, is named by number:
    // user ID 1000 gives "1000".
    return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

TEST(SystemUserName, IsTheEffectiveUsersName) {
    const std::string expected = effectiveUserName();
    char name[64];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(wZEBGetSystemUserName(name, sizeof name), ZEB_SUCCESS);
    EXPECT_EQ(std::string(name), expected);
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(wZEBGetSystemUserNameUtf8(name, sizeof name), ZEB_SUCCESS);
    EXPECT_EQ(std::string(name), expected);

    // Exactly the name and its terminator fit; one byte less does not.
    const int exact = static_cast<int>(expected.size() + 1);
    // For a name of 6 characters, 7 bytes are enough and 6 are too few.
    EXPECT_EQ(wZEBGetSystemUserName(name, exact), ZEB_SUCCESS);
    EXPECT_EQ(wZEBGetSystemUserName(name, exact - 1), ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(wZEBGetSystemUserName(name, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetSystemUserName(nullptr, 64), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetSystemUserNameUtf8(nullptr, 64), ZEB_INVALID_PARAMETER);

    // Running out of memory is told apart from a name that cannot be had.
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBGetSystemUserName(name, sizeof name), ZEB_NO_MEMORY);
    // Switches the failure off again; left on, it could strike an allocation in a later test.
    zebAllocFailAt(0);
}

// inet_pton returns 1 only for four decimal parts, so short forms such as "127.1" are not
// accepted.
bool isDotted(const char *text) {
    struct in_addr address {};
    return inet_pton(AF_INET, text, &address) == 1;
}

TEST(LocalAddress, IsADottedAddress) {
    char address[33];
    std::memset(address, 'x', sizeof address);
    ASSERT_EQ(wZEBGetLocalAddress(address, sizeof address), ZEB_SUCCESS);
    EXPECT_TRUE(isDotted(address)) << address;
    char small[16];
    EXPECT_EQ(wZEBGetLocalAddress(small, sizeof small), ZEB_SUCCESS);
    EXPECT_TRUE(isDotted(small)) << small;
    EXPECT_EQ(wZEBGetLocalAddress(small, 15), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetLocalAddress(nullptr, 33), ZEB_INVALID_PARAMETER);
}

TEST(LocalAddress, InterfacesStandInForAHostNameWithoutAddress) {
    // Whether this machine has an interface beyond loopback.
    bool external = false;
    struct ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // An entry's address may be null, for an interface without one, so that is tested before the
    // family is read.
    for (struct ifaddrs *e = list; e != nullptr; e = e->ifa_next)
        if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_INET &&
            (e->ifa_flags & IFF_LOOPBACK) == 0)
            external = true;
    freeifaddrs(list);

    char address[16];
    ASSERT_EQ(wZEBGetInterfaceAddress(address, sizeof address), ZEB_SUCCESS);
    ASSERT_TRUE(isDotted(address)) << address;
    // The expectation depends on the machine: with an outside interface, an address starting with
    // "127." is wrong, and without one the fixed fallback is the only right answer.
    if (external)
        EXPECT_NE(std::string(address).rfind("127.", 0), 0u) << address;
    else
        EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(wZEBGetInterfaceAddress(address, 15), ZEB_INVALID_PARAMETER);
}

// The interface list comes through the platform's table: the first IPv4
// address that is neither a loopback interface nor in 127/8 is taken, and a
// list that cannot be had leaves 127.0.0.1. The list is always given back.
struct FakeInterface {
    // The entry will point at the address stored beside it, so copying a filled object would leave
    // the copy pointing at the original.
    struct ifaddrs entry {};
    struct sockaddr_in address {};
};
// Kept outside the test because the table's functions are lambdas without captures and cannot
// reach a test's locals.
FakeInterface gFake[4];
int gFreed = 0;

// Fills one slot in place and links it to the next, the last slot to null. All four slots have to
// be filled before the list is walked, since the link is set whether or not the next slot is
// ready.
void fake(int i, const char *dotted, unsigned flags, sa_family_t family = AF_INET) {
    gFake[i] = FakeInterface{};
    gFake[i].address.sin_family = family;
    inet_pton(AF_INET, dotted, &gFake[i].address.sin_addr);
    gFake[i].entry.ifa_addr = reinterpret_cast<struct sockaddr *>(&gFake[i].address);
    gFake[i].entry.ifa_flags = flags;
    gFake[i].entry.ifa_next = i + 1 < 4 ? &gFake[i + 1].entry : nullptr;
}

TEST(LocalAddress, TakesTheFirstOutsideAddressOfThePlatformList) {
    fake(0, "127.0.0.1", IFF_LOOPBACK);
    fake(1, "127.3.0.1", 0);
    fake(2, "10.9.8.7", 0, AF_INET6);
    fake(3, "192.168.5.4", 0);
    // Static, so the pointer handed to zebSetInterfaceTable stays valid after the test function
    // returns.
    static const ZebInterfaceTable listed = {
        [](struct ifaddrs **list) {
            *list = &gFake[0].entry;
            return 0;
        },
        [](struct ifaddrs *list) {
            if (list == &gFake[0].entry) ++gFreed;
        }};
    static const ZebInterfaceTable failing = {
        [](struct ifaddrs **) {
            errno = ENOMEM;
            return -1;
        },
        [](struct ifaddrs *) { ++gFreed; }};
    char address[16];
    gFreed = 0;
    zebSetInterfaceTable(&listed);
    EXPECT_EQ(wZEBGetInterfaceAddress(address, sizeof address), ZEB_SUCCESS);
    EXPECT_STREQ(address, "192.168.5.4");
    EXPECT_EQ(gFreed, 1);
    zebSetInterfaceTable(&failing);
    std::memset(address, 'x', sizeof address);
    EXPECT_EQ(wZEBGetInterfaceAddress(address, sizeof address), ZEB_SUCCESS);
    // Takes the fakes out of use before the remaining checks, so later tests do not run on them.
    zebSetInterfaceTable(nullptr);
    EXPECT_STREQ(address, "127.0.0.1");
    // Still 1: after a failed call there is no list to give back, and the failing table would have
    // counted a release of any pointer.
    EXPECT_EQ(gFreed, 1);
}

}  // namespace
