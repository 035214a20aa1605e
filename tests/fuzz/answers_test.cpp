// Every kind of answer a server sends, whole, cut at every byte and with
// each byte changed in turn, fed in-process to the envelope check and then
// to the parser of its body. Always a result code: never a crash, a hang or
// an access out of bounds (the sanitizer build watches), and never a
// changed body let through as a good one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "net/envelope.h"
#include "support/peer/peer.h"

namespace {

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

struct Answer {
    const char *what;
    int opCode;     // of the answer
    bool plain;     // the opening answer is not enciphered
    const char *parser;  // fuzz entry of its body
    std::string body;
};

std::vector<Answer> answers() {
    const std::string message = "<ErrMsg>U2VydmVyIHNheXMgbm8u</ErrMsg>";  // base64 text
    return {
        {"open session", 1, true, "open_session_response",
         "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>c2VydmVyLXNhbHQtMDA=</Salt2>"
         "<Hash>aGFzaC1vZi10aGUtc2Vzc2lvbg==</Hash><ErrMsg></ErrMsg></RespOpenSession>"},
        {"open refused", 1, true, "open_session_response",
         "<RespOpenSession><ErrorCode>5</ErrorCode><Salt2></Salt2><Hash></Hash>" + message +
             "</RespOpenSession>"},
        {"authorization code", 5, false, "auth_code_response",
         "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AUTH-0001</AuthCode><ErrMsg></ErrMsg>"
         "</RespAuthCode>"},
        {"authorization list", 15, false, "auth_code_response",
         "<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCode>CODE-0</AuthCode><AuthCode>CODE-1"
         "</AuthCode><ErrMsg></ErrMsg><AuthCodeTotal>2</AuthCodeTotal></RespAuthCodeList>"},
        {"licences", 9, false, "license_response",
         "<RespLicGen><ErrorCode>0</ErrorCode><License TmplName=\"T1\">LIC-A</License>"
         "<License TmplName=\"T2\">LIC-B</License></RespLicGen>"},
        {"lock selector", 7, false, "query_responses",
         "<RespLockSel><ErrorCode>0</ErrorCode><NumSubnets>2</NumSubnets><NumSrvLocks>1</NumSrvLocks>"
         "<SrvLockSel Reqd=\"0x1f\" Float=\"6\" Min=\"10\"></SrvLockSel><NumClLocks>3</NumClLocks>"
         "<ClientLockSel Reqd=\"3\" Float=\"2\" Min=\"1\"></ClientLockSel></RespLockSel>"},
        {"licence count", 11, false, "query_responses",
         "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>12</TotalCount><GroupCount>3</GroupCount>"
         "</RespLicCount>"},
        {"activation count", 13, false, "query_responses",
         "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount></RespActivation>"},
        {"server error", 11, false, "query_responses",
         "<OtherError><ErrorCode>3001</ErrorCode>" + message + "</OtherError>"},
    };
}

ZebFuzzEntry entryNamed(const char *name) {
    for (const ZebFuzzTarget *t = kZebFuzzTargets; t->name != nullptr; ++t)
        if (std::strcmp(t->name, name) == 0) return t->entry;
    return nullptr;
}

bool isResultCode(ResultCode rc) { return rc == ZEB_SUCCESS || (rc >= 10001 && rc <= 10035); }

// Runs one received text through the envelope check and, when it passes,
// its body through the parser. Returns the envelope's code.
ResultCode receive(const std::string &received, ZebFuzzEntry parser, std::string *body) {
    std::vector<char> buffer(ZEB_MAX_MESSAGE + 1, 0);
    std::memcpy(buffer.data(), received.data(), std::min<size_t>(received.size(), ZEB_MAX_MESSAGE));
    std::vector<ExchangeContext> context(1);
    std::memset(context.data(), 0, sizeof(ExchangeContext));
    std::memcpy(context[0].sessionKey, kKey, sizeof kKey);
    ResultCode rc = wZEBCheckResponseMessage(context.data(), buffer.data());
    *body = context[0].respData;
    if (rc == ZEB_SUCCESS)
        parser(reinterpret_cast<const uint8_t *>(body->data()), body->size());
    return rc;
}

TEST(ServerAnswers, CutAtEveryByteAndChangedByteByByte) {
    for (const Answer &a : answers()) {
        SCOPED_TRACE(a.what);
        ZebFuzzEntry parser = entryNamed(a.parser);
        ASSERT_NE(parser, nullptr);
        const std::string whole =
            ScriptedPeer::message(a.opCode, "3.1.1.0", "SID-42", 3, a.body, a.plain ? nullptr : kKey);
        std::string body;
        ASSERT_EQ(receive(whole, parser, &body), ZEB_SUCCESS);
        ASSERT_EQ(body, a.body);

        // Cut short: refused, whatever the cut.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            ResultCode rc = receive(whole.substr(0, cut), parser, &body);
            EXPECT_NE(rc, ZEB_SUCCESS) << "cut at " << cut;
            EXPECT_TRUE(isResultCode(rc)) << rc;
        }
        // The body itself, cut, straight to its parser.
        for (size_t cut = 0; cut <= a.body.size(); ++cut)
            parser(reinterpret_cast<const uint8_t *>(a.body.data()), cut);

        // One byte changed: a code, and a body let through only unchanged
        // (a change in the header's values may pass the envelope, which
        // does not compare them; the exchange does).
        for (size_t at = 0; at < whole.size(); ++at) {
            for (unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
                std::string changed = whole;
                changed[at] = static_cast<char>(changed[at] ^ flip);
                ResultCode rc = receive(changed, parser, &body);
                EXPECT_TRUE(isResultCode(rc)) << rc << " at " << at;
                if (rc == ZEB_SUCCESS) {
                    EXPECT_EQ(body, a.body) << "byte " << at << " ^ " << int(flip);
                }
            }
            for (char put : {'<', '>', '"', '&', '\0'}) {
                std::string changed = whole;
                changed[at] = put;
                ResultCode rc = receive(changed, parser, &body);
                EXPECT_TRUE(isResultCode(rc)) << rc << " at " << at;
                if (rc == ZEB_SUCCESS) {
                    EXPECT_EQ(body, a.body) << "byte " << at << " = " << int(put);
                }
            }
            // And the body alone, changed, to its parser.
            if (at < a.body.size()) {
                std::string changed = a.body;
                changed[at] = static_cast<char>(changed[at] ^ 0x20);
                parser(reinterpret_cast<const uint8_t *>(changed.data()), changed.size());
            }
        }
    }
}

}  // namespace
