// Every kind of answer a server sends, whole, cut at every byte and with
// each byte changed in turn, fed in-process to the envelope check and then
// to the parser of its body. Always a result code: never a crash, a hang or
// an access out of bounds (the sanitizer build watches), and never a
// changed body let through as a good one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/answer_mutations.h"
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

TEST(ServerAnswers, CutAtEveryByteAndChangedByteByByte) {
    const unsigned char zero[16] = {};
    for (const Answer &a : answers()) {
        SCOPED_TRACE(a.what);
        ZebFuzzEntry parser = zebtest::fuzzEntryNamed(a.parser);
        ASSERT_NE(parser, nullptr);
        const std::string whole =
            ScriptedPeer::message(a.opCode, "3.1.1.0", "SID-42", 3, a.body, a.plain ? nullptr : kKey);
        zebtest::mutateAnswer(whole, a.body, a.plain ? zero : kKey, parser);
    }
}

}  // namespace
