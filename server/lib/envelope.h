// The server's side of the message envelope: framing the byte stream into
// request messages, opening and checking one request, forming an answer.
// No socket in sight: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zebsrv {

// Bound of every message, in characters (the client's bound too).
constexpr size_t kMaxMessage = 15360;
constexpr char kServerVersion[] = "3.1.1.0";

enum class Frame {
    NeedMore,  // no "</Message>" yet, and room left
    Message,   // *message holds one request up to and including "</Message>"
    TooLong,   // kMaxMessage characters without a whole message
};

// Takes the first whole message out of pending (what the connection has
// received and not used yet).
Frame takeMessage(std::string *pending, std::string *message);

struct RequestMessage {
    int opCode = -1;
    uint32_t seqNum = 0;
    std::string clientVer, sessionId, lang;
    std::string data;  // the Data inner text, exactly as sent
};

enum class Opened {
    Ok,
    Malformed,  // not of the request's shape, or not decryptable under key
    BadDigest,  // Check is not the digest text of Data
};

// Opens one request message. Its body is plain for OpCode 0 and otherwise
// the base64 text of the AES-128 encryption of the Text element under key
// (16 bytes). With an empty key only an OpCode-0 request can be opened.
Opened openRequest(const std::string &raw, const std::string &key, RequestMessage *out);

// The answer to a request: same shape, ServerVer instead of ClientVer (its
// OpCode is 64-bit, as one above a request's may not fit an int). An
// empty key leaves the Text element plain (the opening's answer).
// corruptDigest sends a Check that does not match (a fault for tests).
std::string formAnswer(int64_t opCode, const std::string &serverVer, const std::string &sessionId,
                       uint32_t seqNum, const std::string &data, const std::string &key,
                       bool corruptDigest = false);

// AES-128-ECB over zero-padded blocks, as the envelope uses it. Empty on
// failure (a non-empty input never gives an empty output).
std::string encryptBlocks(const std::string &plain, const std::string &key);
// False when cipher is not whole blocks or decryption fails.
bool decryptBlocks(const std::string &cipher, const std::string &key, std::string *plain);

}  // namespace zebsrv
