// The server side of the session handshake.
//
// The client proves that it knows the password of user U without sending it:
//   P     = base64(SHA-1(first 128 bytes of the password))
//   S1    = the client's salt text, S2 = the server's salt text
//   proof = base64(SHA-1(U P S1))
//   key   = first 16 bytes of SHA-1(U P S1 S2)
// (concatenation without separators). The opening request and its answer
// travel in plain text; every later message of the session is protected by
// the key.
#pragma once

#include <cstddef>
#include <string>

namespace zebsrv {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(const std::string &bytes);
// Strict decoding: false for any byte outside the alphabet, a bad length
// or misplaced padding. An empty text decodes to no bytes.
bool base64Decode(const std::string &text, std::string *bytes);

// The 20 raw bytes of the SHA-1 digest.
std::string sha1(const std::string &bytes);
// Text form of a digest: base64 of its 20 bytes (28 characters).
std::string digestText(const std::string &bytes);

// P of a password: only its first 128 bytes count (up to a zero byte, as the
// client reads the password as a terminated text).
std::string passwordDigest(const std::string &password);
// The client proof that a client with these texts sends.
std::string clientProof(const std::string &userId, const std::string &p,
                        const std::string &salt1);
// True when proof is the client proof of (userId, p, salt1). The texts are
// compared in constant time.
bool checkProof(const std::string &userId, const std::string &p,
                const std::string &salt1, const std::string &proof);
// The server's own proof, sent as Hash of the answer: base64(SHA-1(S2 U P
// S1)). Distinct from the key material; the client does not check it.
std::string serverProof(const std::string &userId, const std::string &p,
                        const std::string &salt1, const std::string &salt2);
// The 16-byte session key.
std::string sessionKey(const std::string &userId, const std::string &p,
                       const std::string &salt1, const std::string &salt2);

// Fills out with n bytes of the system's random source; false when it fails.
bool randomBytes(unsigned char *out, size_t n);

// A fresh server salt S2: base64 of 20 random bytes (28 characters).
// False when the system's random source fails.
bool makeServerSalt(std::string *salt2);
// A fresh session identifier: 32 hexadecimal characters from 16 random
// bytes. False when the random source fails.
bool makeSessionId(std::string *sessionId);

// The fields of a ReqOpenSession body, base64 values decoded.
struct OpenSessionRequest {
    std::string userId;       // U (UTF-8)
    std::string authnType;
    std::string salt1;        // S1, as sent
    std::string proof;        // Hash, as sent
    std::string clientIpAddr;
    std::string sysUserName;
};

// Reads a ReqOpenSession body. False when the root is not ReqOpenSession,
// an element is missing or occurs twice, or a base64 value does not decode.
bool parseOpenSessionRequest(const std::string &body, OpenSessionRequest *out);

// The answer of an accepted opening: ErrorCode 0, Salt2, Hash and ErrMsg
// (base64 of message, empty by default).
std::string formOpenSessionResponse(const std::string &salt2,
                                    const std::string &hash,
                                    const std::string &message = "");
// The answer of a refused opening: ErrorCode and ErrMsg (base64 of message).
std::string formOpenSessionRefusal(int errorCode, const std::string &message);

// The result of answering one opening request.
struct OpenSessionOutcome {
    bool accepted = false;
    std::string userId;      // U of the request (empty if it did not parse)
    std::string body;        // RespOpenSession to send
    std::string key;         // 16 bytes when accepted
};

// Answers a ReqOpenSession body for a server that knows one user and its
// password: checks the proof, and on success answers with salt2 and derives
// the key. A request that does not parse, an unknown user or a wrong proof
// is refused with error code 5 and "Authentication failed.".
OpenSessionOutcome answerOpenSession(const std::string &requestBody,
                                     const std::string &user,
                                     const std::string &password,
                                     const std::string &salt2);

}  // namespace zebsrv
