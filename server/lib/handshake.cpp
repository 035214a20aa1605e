/*
 * Answers the opening request of a session and supplies the text, digest and random helpers that
 * this needs. A request body goes through answerOpenSession: it is parsed into fields, the
 * password is reduced to its digest text, and the client's proof is recomputed and compared.
 * Success yields the server's proof and the session key, both derived from the same salts;
 * everything else ends in one refusal. No function keeps state between calls, so the caller makes
 * salt2 beforehand and passes it in.
 */
#include "lib/handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace zebsrv {

namespace {

const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'a' gives 26, '0' gives 52. The padding sign gives -1 like any foreign
// byte, so base64Decode must deal with '=' before it asks here.
int alphabetValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Content of the one element <name>...</name> of body; false when it is
// missing, occurs twice or holds markup.
bool uniqueElement(const std::string &body, const std::string &name,
                   std::string *content) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    size_t start = body.find(open);
    if (start == std::string::npos) return false;
    // The search covers the whole rest of body, past the closing tag too, so a repeated element is
    // refused wherever it stands.
    if (body.find(open, start + open.size()) != std::string::npos) return false;
    size_t from = start + open.size();
    size_t end = body.find(close, from);
    if (end == std::string::npos) return false;
    std::string text = body.substr(from, end - from);
    // The content must be flat text. It is handed on as sent, with no entity expanded.
    if (text.find('<') != std::string::npos) return false;
    *content = text;
    return true;
}

bool decodedElement(const std::string &body, const std::string &name,
                    std::string *value) {
    std::string text;
    return uniqueElement(body, name, &text) && base64Decode(text, value);
}

}  // namespace

bool randomBytes(unsigned char *out, size_t n) {
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from done until n bytes are there. After a false return, out may be partly filled.
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

std::string base64Encode(const std::string &bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the
        // other bits of v. "Man" is 0x4D616E, split into 19, 22, 5 and 46, which gives "TWFu".
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left over fills two characters, the second padded with zero bits: "M" gives 19 and
    // 16, so "TQ==". Two bytes fill three characters: "Ma" gives "TWE=".
    if (rest == 1) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool base64Decode(const std::string &text, std::string *bytes) {
    // The result is built aside and stored at the end, so a failure leaves bytes empty. text and
    // bytes must be different strings, as this clears one before the other is read.
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            // Padding counts only in the last two places of the last group. An '=' elsewhere falls
            // through to alphabetValue and is refused there.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;  // data after padding
            v[k] = alphabetValue(c);
            if (v[k] < 0) return false;
        }
        // "TWE=" gives 19, 22, 4 and 0, so word is 0x4D6100; with pad 1 the lowest byte is dropped
        // and "Ma" remains.
        uint32_t word = (static_cast<uint32_t>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((word >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((word >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(word & 0xFF);
    }
    *bytes = out;
    return true;
}

std::string sha1(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failure of the digest shows as an empty string, which digestText turns into an empty text;
    // checkProof relies on that to notice it.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string digestText(const std::string &bytes) { return base64Encode(sha1(bytes)); }

std::string passwordDigest(const std::string &password) {
    // A password of 130 bytes and its first 128 bytes alone therefore give the same P.
    std::string used = password.substr(0, 128);
    size_t zero = used.find('\0');
    if (zero != std::string::npos) used.resize(zero);
    return digestText(used);
}

std::string clientProof(const std::string &userId, const std::string &p,
                        const std::string &salt1) {
    return digestText(userId + p + salt1);
}

bool checkProof(const std::string &userId, const std::string &p,
                const std::string &salt1, const std::string &proof) {
    // An empty expected text means that the digest failed; without the test for it, an empty Hash
    // would compare as equal. The sizes must agree before the comparison, because CRYPTO_memcmp
    // reads the same number of bytes from both.
    const std::string expected = clientProof(userId, p, salt1);
    // The length of a digest text is no secret; its content is.
    if (expected.size() != proof.size() || expected.empty()) return false;
    return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

std::string serverProof(const std::string &userId, const std::string &p,
                        const std::string &salt1, const std::string &salt2) {
    // salt2 goes first here and last in sessionKey. With the same order in both, the Hash sent in
    // plain text would be the digest that the key is cut from.
    return digestText(salt2 + userId + p + salt1);
}

std::string sessionKey(const std::string &userId, const std::string &p,
                       const std::string &salt1, const std::string &salt2) {
    return sha1(userId + p + salt1 + salt2).substr(0, 16);
}

bool makeServerSalt(std::string *salt2) {
    unsigned char raw[20];
    if (!randomBytes(raw, sizeof raw)) return false;
    *salt2 = base64Encode(std::string(reinterpret_cast<const char *>(raw), sizeof raw));
    return true;
}

bool makeSessionId(std::string *sessionId) {
    unsigned char raw[16];
    if (!randomBytes(raw, sizeof raw)) return false;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        // The high half of the byte comes first: 0xA7 gives "a7".
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    *sessionId = id;
    return true;
}

bool parseOpenSessionRequest(const std::string &body, OpenSessionRequest *out) {
    static const std::string open = "<ReqOpenSession>", close = "</ReqOpenSession>";
    if (body.compare(0, open.size(), open) != 0) return false;
    // The size test must come first: for a shorter body the subtraction would wrap around, and
    // compare would throw for a position past the end. The root tags must be the very first and
    // last characters, so even a trailing line break is refused.
    if (body.size() < open.size() + close.size() ||
        body.compare(body.size() - close.size(), close.size(), close) != 0)
        return false;
    const std::string inner =
        body.substr(open.size(), body.size() - open.size() - close.size());
    // Filled locally, so that *out stays untouched when a later element fails. Elements are found
    // by name: their order is free, and additional ones are ignored.
    OpenSessionRequest r;
    if (!decodedElement(inner, "UserID", &r.userId)) return false;
    if (!decodedElement(inner, "AuthnType", &r.authnType)) return false;
    // Salt1 and Hash stay in their text form, because the proof is computed over the salt's
    // characters and compared as text.
    if (!uniqueElement(inner, "Salt1", &r.salt1)) return false;
    if (!uniqueElement(inner, "Hash", &r.proof)) return false;
    if (!decodedElement(inner, "ClientIPAddr", &r.clientIpAddr)) return false;
    if (!decodedElement(inner, "SysUserName", &r.sysUserName)) return false;
    *out = r;
    return true;
}

std::string formOpenSessionResponse(const std::string &salt2, const std::string &hash,
                                    const std::string &message) {
    // salt2 and hash are inserted as they are, so they must hold no markup; base64 text meets
    // this. message may hold any bytes, since it is encoded here.
    return "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>" + salt2 + "</Salt2><Hash>" +
           hash + "</Hash><ErrMsg>" + base64Encode(message) + "</ErrMsg></RespOpenSession>";
}

std::string formOpenSessionRefusal(int errorCode, const std::string &message) {
    return "<RespOpenSession><ErrorCode>" + std::to_string(errorCode) +
           "</ErrorCode><ErrMsg>" + base64Encode(message) + "</ErrMsg></RespOpenSession>";
}

OpenSessionOutcome answerOpenSession(const std::string &requestBody,
                                     const std::string &user,
                                     const std::string &password,
                                     const std::string &salt2) {
    OpenSessionOutcome outcome;
    OpenSessionRequest request;
    if (parseOpenSessionRequest(requestBody, &request)) {
        outcome.userId = request.userId;
        const std::string p = passwordDigest(password);
        // Both checks run whatever the first gives, so that an unknown user
        // and a wrong password take the same time.
        bool knownUser = request.userId == user;
        // The proof is computed for the name in the request, so another name with the right
        // password passes this check and is stopped by knownUser alone.
        bool proofOk = checkProof(request.userId, p, request.salt1, request.proof);
        if (knownUser && proofOk) {
            outcome.accepted = true;
            // The key and the body must use the same salt2, since the client derives its key from
            // the one it receives.
            outcome.key = sessionKey(request.userId, p, request.salt1, salt2);
            outcome.body = formOpenSessionResponse(
                salt2, serverProof(request.userId, p, request.salt1, salt2));
            return outcome;
        }
    }
    // Reached by each kind of failure, with the same code and text. accepted stays false and key
    // empty; userId is set if the request parsed.
    outcome.body = formOpenSessionRefusal(5, "Authentication failed.");
    return outcome;
}

}  // namespace zebsrv
