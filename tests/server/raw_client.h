// The client's side of the envelope and of the opening, written with the
// server's own primitives, for tests that speak to the server's session
// logic or to zebserver without the library.
#pragma once

#include <string>

#include "lib/envelope.h"
#include "lib/handshake.h"
#include "lib/xml_tree.h"

namespace rawclient {

// A request message; plain for OpCode 0, else encrypted under key.
inline std::string request(int opCode, const std::string &sessionId, int seq, const std::string &data,
                           const std::string &key, const std::string &check = "") {
    const std::string text = "<Text><Data>" + data + "</Data><Check>" +
                             (check.empty() ? zebsrv::digestText(data) : check) + "</Check></Text>";
    const std::string body = opCode == 0 ? text : zebsrv::base64Encode(zebsrv::encryptBlocks(text, key));
    return "<Message><Header><OpCode>" + std::to_string(opCode) + "</OpCode><ClientVer>3.1.1.0</ClientVer>"
           "<SessionId>" + sessionId + "</SessionId><SeqNum>" + std::to_string(seq) +
           "</SeqNum><Lang>en-US</Lang></Header><Body>" + body + "</Body></Message>";
}

inline const std::string kSalt1 = "c2FsdC1vbmUtdHdlbnR5LWJ5dGVzIQ==";

inline std::string openBody(const std::string &user, const std::string &password,
                            const std::string &type = "basic") {
    const std::string p = zebsrv::passwordDigest(password);
    return "<ReqOpenSession><UserID>" + zebsrv::base64Encode(user) + "</UserID><AuthnType>" +
           zebsrv::base64Encode(type) + "</AuthnType><Salt1>" + kSalt1 + "</Salt1><Hash>" +
           zebsrv::clientProof(user, p, kSalt1) + "</Hash><ClientIPAddr>" + zebsrv::base64Encode("127.0.0.1") +
           "</ClientIPAddr><SysUserName>" + zebsrv::base64Encode("tester") + "</SysUserName></ReqOpenSession>";
}

// What a client learns from an answer message: its header fields and Data,
// opened under key (empty for the opening's plain answer).
struct Reply {
    bool ok = false;
    int opCode = -1, seq = -1;
    std::string serverVer, sessionId, data;
    bool checkOk = false;
};

inline std::string between(const std::string &text, const std::string &open, const std::string &close) {
    size_t a = text.find(open);
    if (a == std::string::npos) return std::string();
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

inline Reply reply(const std::string &message, const std::string &key) {
    Reply r;
    r.opCode = std::atoi(between(message, "<OpCode>", "</OpCode>").c_str());
    r.seq = std::atoi(between(message, "<SeqNum>", "</SeqNum>").c_str());
    r.serverVer = between(message, "<ServerVer>", "</ServerVer>");
    r.sessionId = between(message, "<SessionId>", "</SessionId>");
    std::string body = between(message, "<Body>", "</Body>"), text;
    if (key.empty()) {
        text = body;
    } else {
        std::string cipher;
        if (!zebsrv::base64Decode(body, &cipher) || !zebsrv::decryptBlocks(cipher, key, &text)) return r;
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    }
    r.data = between(text, "<Data>", "</Data>");
    r.checkOk = zebsrv::digestText(r.data) == between(text, "<Check>", "</Check>");
    r.ok = true;
    return r;
}

// The session key once the server has answered the opening with salt2.
inline std::string key(const std::string &user, const std::string &password, const std::string &openAnswerData) {
    const std::string salt2 = between(openAnswerData, "<Salt2>", "</Salt2>");
    return zebsrv::sessionKey(user, zebsrv::passwordDigest(password), kSalt1, salt2);
}

}  // namespace rawclient
