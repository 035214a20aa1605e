#include "lib/handshake.h"

#include <gtest/gtest.h>

#include <set>

#include "support/vectors.h"

using namespace zebsrv;

namespace {

std::string openRequest(const std::string &user, const std::string &salt1,
                        const std::string &proof) {
    return "<ReqOpenSession><UserID>" + base64Encode(user) + "</UserID><AuthnType>" +
           base64Encode("basic") + "</AuthnType><Salt1>" + salt1 + "</Salt1><Hash>" + proof +
           "</Hash><ClientIPAddr>" + base64Encode("127.0.0.1") +
           "</ClientIPAddr><SysUserName>" + base64Encode("tester") +
           "</SysUserName></ReqOpenSession>";
}

}  // namespace

TEST(Handshake, ReproducesTheReferenceDerivations) {
    auto vectors = loadVectors("handshake.json");
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto &c : vectors["cases"]) {
        const std::string u = hexToBytes(c["userId_utf8_hex"]);
        const std::string password = hexToBytes(c["password_hex"]);
        const std::string p = passwordDigest(password);
        EXPECT_EQ(p, c["P"]);
        EXPECT_EQ(base64Encode(hexToBytes(c["salt1_raw_hex"])), c["S1"]);
        EXPECT_EQ(clientProof(u, p, c["S1"]), c["proof"]);
        EXPECT_TRUE(checkProof(u, p, c["S1"], c["proof"]));
        EXPECT_EQ(bytesToHex(sessionKey(u, p, c["S1"], c["S2"])), c["sessionKey_hex"]);
    }
}

TEST(Handshake, OnlyTheFirst128PasswordBytesCount) {
    const std::string base(128, 'x');
    EXPECT_EQ(passwordDigest(base + "A"), passwordDigest(base + "B"));
    EXPECT_NE(passwordDigest(base.substr(0, 127) + "A"), passwordDigest(base.substr(0, 127) + "B"));
    // The client reads the password as a terminated text.
    EXPECT_EQ(passwordDigest(std::string("ab\0cd", 5)), passwordDigest("ab"));
}

TEST(Handshake, ProofCheckRefusesEveryAlteration) {
    const std::string p = passwordDigest("s3cret!");
    const std::string proof = clientProof("alice", p, "S1");
    EXPECT_TRUE(checkProof("alice", p, "S1", proof));
    std::string changed = proof;
    changed[5] = changed[5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(checkProof("alice", p, "S1", changed));
    EXPECT_FALSE(checkProof("alice", p, "S1", proof + " "));
    EXPECT_FALSE(checkProof("alice", p, "S1", proof.substr(0, 27)));
    EXPECT_FALSE(checkProof("alice", p, "S1", ""));
    EXPECT_FALSE(checkProof("alicf", p, "S1", proof));
    EXPECT_FALSE(checkProof("alice", p, "S2", proof));
}

TEST(Handshake, ServerProofIsNotKeyMaterial) {
    const std::string p = passwordDigest("pw");
    const std::string hash = serverProof("u", p, "S1", "S2");
    std::string decoded;
    ASSERT_TRUE(base64Decode(hash, &decoded));
    EXPECT_EQ(decoded.size(), 20u);
    EXPECT_EQ(decoded.find(sessionKey("u", p, "S1", "S2")), std::string::npos);
    EXPECT_NE(hash, clientProof("u", p, "S1"));
}

TEST(Handshake, SaltsAndSessionIdsAreFreshAndWellFormed) {
    std::set<std::string> salts, ids;
    for (int i = 0; i < 20; ++i) {
        std::string s2, id;
        ASSERT_TRUE(makeServerSalt(&s2));
        ASSERT_TRUE(makeSessionId(&id));
        EXPECT_EQ(s2.size(), 28u);  // fits the client's 29-character Salt2
        std::string raw;
        EXPECT_TRUE(base64Decode(s2, &raw));
        EXPECT_EQ(raw.size(), 20u);
        EXPECT_LE(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        salts.insert(s2);
        ids.insert(id);
    }
    EXPECT_EQ(salts.size(), 20u);
    EXPECT_EQ(ids.size(), 20u);
}

TEST(Handshake, Base64RoundTripAndStrictDecoding) {
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        std::string back;
        ASSERT_TRUE(base64Decode(base64Encode(all.substr(0, n)), &back));
        EXPECT_EQ(back, all.substr(0, n));
    }
    EXPECT_EQ(base64Encode("a"), "YQ==");
    EXPECT_EQ(base64Encode("ab"), "YWI=");
    EXPECT_EQ(base64Encode("abc"), "YWJj");
    std::string out;
    for (const char *bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "YW=j", "YW J", "YWJ\n", "=AAA"})
        EXPECT_FALSE(base64Decode(bad, &out)) << bad;
}

TEST(Handshake, ParsesTheOpeningRequestOfTheReferenceMessage) {
    auto vectors = loadVectors("messages.json");
    const std::string body = vectors["cases"][0]["reqData"];
    OpenSessionRequest r;
    ASSERT_TRUE(parseOpenSessionRequest(body, &r));
    EXPECT_EQ(r.userId, "alice");
    EXPECT_EQ(r.authnType, "basic");
    EXPECT_EQ(r.salt1, "AAECAwQFBgcICQoLDA0ODxAREhM=");
    EXPECT_EQ(r.proof, "UmDMsHEt/bXbXtgeEmitAdQV0tc=");
    EXPECT_EQ(r.clientIpAddr, "127.0.0.1");
    EXPECT_EQ(r.sysUserName, "tester");
}

TEST(Handshake, RefusesMalformedOpeningRequests) {
    const std::string good = openRequest("alice", "S1", "H");
    OpenSessionRequest r;
    ASSERT_TRUE(parseOpenSessionRequest(good, &r));
    struct Case {
        const char *what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"other root", "<ReqX>" + good.substr(16, good.size() - 33) + "</ReqX>"},
        {"missing UserID", "<ReqOpenSession><AuthnType>YQ==</AuthnType><Salt1>s</Salt1><Hash>h</Hash>"
                           "<ClientIPAddr>YQ==</ClientIPAddr><SysUserName>YQ==</SysUserName></ReqOpenSession>"},
        {"duplicated Hash", "<ReqOpenSession><UserID>YQ==</UserID><AuthnType>YQ==</AuthnType><Salt1>s</Salt1>"
                            "<Hash>h</Hash><Hash>h</Hash><ClientIPAddr>YQ==</ClientIPAddr>"
                            "<SysUserName>YQ==</SysUserName></ReqOpenSession>"},
        {"bad base64", "<ReqOpenSession><UserID>Y!==</UserID><AuthnType>YQ==</AuthnType><Salt1>s</Salt1>"
                       "<Hash>h</Hash><ClientIPAddr>YQ==</ClientIPAddr>"
                       "<SysUserName>YQ==</SysUserName></ReqOpenSession>"},
        {"cut short", good.substr(0, good.size() - 1)},
        {"unclosed element", "<ReqOpenSession><UserID>YQ==</ReqOpenSession>"},
    };
    for (const auto &c : cases) EXPECT_FALSE(parseOpenSessionRequest(c.body, &r)) << c.what;
}

TEST(Handshake, AnswersAnOpeningRequest) {
    const std::string p = passwordDigest("pw");
    const std::string s1 = "AAECAwQFBgcICQoLDA0ODxAREhM=";
    const std::string good = openRequest("alice", s1, clientProof("alice", p, s1));

    OpenSessionOutcome ok = answerOpenSession(good, "alice", "pw", "SALT2");
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.userId, "alice");
    EXPECT_EQ(ok.key, sessionKey("alice", p, s1, "SALT2"));
    EXPECT_EQ(ok.body, "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>SALT2</Salt2><Hash>" +
                           serverProof("alice", p, s1, "SALT2") +
                           "</Hash><ErrMsg></ErrMsg></RespOpenSession>");

    const std::string refusal =
        "<RespOpenSession><ErrorCode>5</ErrorCode><ErrMsg>" + base64Encode("Authentication failed.") +
        "</ErrMsg></RespOpenSession>";
    struct Case {
        const char *what;
        std::string body, user, password;
    } refused[] = {
        {"wrong password", good, "alice", "pW"},
        {"unknown user", good, "bob", "pw"},
        {"wrong proof", openRequest("alice", s1, clientProof("alice", p, "other")), "alice", "pw"},
        {"malformed", "<ReqOpenSession></ReqOpenSession>", "alice", "pw"},
    };
    for (const auto &c : refused) {
        OpenSessionOutcome no = answerOpenSession(c.body, c.user, c.password, "SALT2");
        EXPECT_FALSE(no.accepted) << c.what;
        EXPECT_TRUE(no.key.empty()) << c.what;
        EXPECT_EQ(no.body, refusal) << c.what;
    }
}

TEST(Handshake, FormsRefusalsWithTheirCodeAndMessage) {
    EXPECT_EQ(formOpenSessionRefusal(17, ""),
              "<RespOpenSession><ErrorCode>17</ErrorCode><ErrMsg></ErrMsg></RespOpenSession>");
    EXPECT_EQ(formOpenSessionResponse("s", "h", "hi"),
              "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>s</Salt2><Hash>h</Hash>"
              "<ErrMsg>aGk=</ErrMsg></RespOpenSession>");
}
