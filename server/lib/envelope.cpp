/*
 * Cuts complete messages out of a connection's buffered text, opens requests and builds answers. A
 * request passes through framing, header parsing, optional base64 and block decryption, and
 * finally a digest check over its data; an answer takes the same layers in reverse. Parsing is
 * strict: a request that departs from the expected layout is refused as a whole. No state is kept
 * between calls, so the caller holds the pending buffer and supplies the key each time.
 */
#include "lib/envelope.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/handshake.h"
#include "lib/xml_tree.h"
#include "protect/cipher.h"
#include "platform/alloc.h"

namespace zebsrv {

namespace {

const std::string kEnd = "</Message>";

// A decimal int with an optional minus sign and nothing else.
bool readInt(const std::string &text, int *value) {
    // Eleven characters fit "-2147483648", the longest int, and keep the sum far inside long long,
    // so the range test below can run after the loop.
    if (text.empty() || text.size() > 11) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// A sequence number: an unsigned 32-bit count in decimal digits, which the
// client lets wrap from 4294967295 to 0.
bool readSeqNum(const std::string &text, uint32_t *value) {
    // Ten digits reach at most 9999999999, which 64 bits hold; 4294967296 gets through the loop
    // and is refused by the range test.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

using Block = std::unique_ptr<unsigned char, ZebFreeDeleter>;

}  // namespace

// Looks for the first end tag and moves everything up to and including it into message, leaving
// later bytes in pending for the next call. Unless it returns Frame::Message, both strings stay
// unchanged.
Frame takeMessage(std::string *pending, std::string *message) {
    size_t end = pending->find(kEnd);
    if (end == std::string::npos || end + kEnd.size() > kMaxMessage) {
        // Without an end tag, a buffer already at the limit can't become an acceptable message, so
        // waiting for more would only let it grow.
        if (pending->size() >= kMaxMessage || end != std::string::npos) return Frame::TooLong;
        return Frame::NeedMore;
    }
    *message = pending->substr(0, end + kEnd.size());
    pending->erase(0, end + kEnd.size());
    return Frame::Message;
}

// An empty result means failure. The size cap leaves 16 bytes of headroom below INT_MAX, as the
// length travels as an int that the cipher call updates to the output size.
std::string encryptBlocks(const std::string &plain, const std::string &key) {
    if (key.size() != 16 || plain.size() > INT_MAX - 16) return std::string();
    int length = static_cast<int>(plain.size());
    Block out(wZEBEncryptData(reinterpret_cast<const unsigned char *>(plain.data()), &length,
                              reinterpret_cast<const unsigned char *>(key.data())));
    if (!out) return std::string();
    return std::string(reinterpret_cast<const char *>(out.get()), static_cast<size_t>(length));
}

bool decryptBlocks(const std::string &cipher, const std::string &key, std::string *plain) {
    if (key.size() != 16 || cipher.size() % 16 != 0 || cipher.size() > INT_MAX - 1) return false;
    if (cipher.empty()) {
        plain->clear();
        return true;
    }
    int length = static_cast<int>(cipher.size());
    Block out(wZEBDecryptData(reinterpret_cast<const unsigned char *>(cipher.data()), &length,
                              reinterpret_cast<const unsigned char *>(key.data())));
    if (!out) return false;
    // Takes the full cipher length, so any zero padding is still in plain; openRequest strips it.
    plain->assign(reinterpret_cast<const char *>(out.get()), cipher.size());
    return true;
}

// Writes to out only when it returns Opened::Ok. The header is read first because its operation
// code decides whether the body is encrypted.
Opened openRequest(const std::string &raw, const std::string &key, RequestMessage *out) {
    static const std::string start = "<Message><Header>", headerEnd = "</Header><Body>",
                             tail = "</Body></Message>";
    // The length test must come before the tail comparison, whose unsigned subtraction would wrap
    // on a shorter string.
    if (raw.size() > kMaxMessage || raw.compare(0, start.size(), start) != 0 ||
        raw.size() < start.size() + headerEnd.size() + tail.size() ||
        raw.compare(raw.size() - tail.size(), tail.size(), tail) != 0)
        return Opened::Malformed;
    size_t headerStop = raw.find(headerEnd, start.size());
    if (headerStop == std::string::npos || headerStop + headerEnd.size() > raw.size() - tail.size())
        return Opened::Malformed;

    // The header: five elements of text, each once.
    XmlNode header;
    const size_t headerFrom = start.size() - 8;  // "<Header>"
    // Parses from "<Header>" at offset 9 (17 - 8) through "</Header>", whose 9 characters are the
    // ones added to headerStop.
    if (!parseXml(raw.substr(headerFrom, headerStop + 9 - headerFrom), &header) ||
        header.name != "Header")
        return Opened::Malformed;
    RequestMessage r;
    const XmlNode *op = header.only("OpCode"), *ver = header.only("ClientVer"),
                  *sid = header.only("SessionId"), *seq = header.only("SeqNum"),
                  *lang = header.only("Lang");
    if (!op || !ver || !sid || !seq || !lang || header.children.size() != 5) return Opened::Malformed;
    for (const XmlNode &c : header.children)
        if (!c.children.empty()) return Opened::Malformed;
    if (!readInt(op->text, &r.opCode) || !readSeqNum(seq->text, &r.seqNum)) return Opened::Malformed;
    r.clientVer = ver->text;
    r.sessionId = sid->text;
    r.lang = lang->text;

    const size_t bodyFrom = headerStop + headerEnd.size();
    std::string body = raw.substr(bodyFrom, raw.size() - tail.size() - bodyFrom);
    std::string text;
    // Operation code 0 carries its body as plain text, so it needs no key; other codes need a
    // 16-byte one.
    if (r.opCode == 0) {
        text = body;
    } else {
        std::string cipher;
        if (key.size() != 16 || !base64Decode(body, &cipher) || !decryptBlocks(cipher, key, &text))
            return Opened::Malformed;
        // The zero padding falls away; nothing but zeros may follow the text.
        size_t zero = text.find('\0');
        if (zero != std::string::npos) {
            // For example, "ab" followed by two zeros becomes "ab", while a letter after the first
            // zero refuses the message.
            if (text.find_first_not_of('\0', zero) != std::string::npos) return Opened::Malformed;
            text.resize(zero);
        }
    }
    static const std::string open = "<Text><Data>", mid = "</Data><Check>", close = "</Check></Text>";
    if (text.size() < open.size() + mid.size() + close.size() ||
        text.compare(0, open.size(), open) != 0 ||
        text.compare(text.size() - close.size(), close.size(), close) != 0)
        return Opened::Malformed;
    // Searching from the end lets the data itself contain this separator: the last one is the real
    // boundary.
    size_t midAt = text.rfind(mid);
    if (midAt == std::string::npos || midAt < open.size()) return Opened::Malformed;
    r.data = text.substr(open.size(), midAt - open.size());
    const size_t checkFrom = midAt + mid.size();
    const std::string check = text.substr(checkFrom, text.size() - close.size() - checkFrom);
    // Matters for operation code 0, whose text skipped the zero handling above.
    if (r.data.find('\0') != std::string::npos) return Opened::Malformed;
    if (digestText(r.data) != check) return Opened::BadDigest;
    *out = std::move(r);
    return Opened::Ok;
}

// An empty key leaves the body as plain text; otherwise it is encrypted and then base64 encoded.
// The digest covers data alone, without the surrounding tags, matching what openRequest checks.
std::string formAnswer(int64_t opCode, const std::string &serverVer, const std::string &sessionId,
                       uint32_t seqNum, const std::string &data, const std::string &key,
                       bool corruptDigest) {
    std::string check = digestText(data);
    // Swapping the first character for a different one guarantees a mismatch: 'A' becomes 'B', and
    // anything else becomes 'A'.
    if (corruptDigest) check[0] = check[0] == 'A' ? 'B' : 'A';
    const std::string text = "<Text><Data>" + data + "</Data><Check>" + check + "</Check></Text>";
    const std::string body = key.empty() ? text : base64Encode(encryptBlocks(text, key));
    return "<Message><Header><OpCode>" + std::to_string(opCode) + "</OpCode><ServerVer>" +
           serverVer + "</ServerVer><SessionId>" + sessionId + "</SessionId><SeqNum>" +
           std::to_string(seqNum) + "</SeqNum></Header><Body>" + body + "</Body></Message>";
}

}  // namespace zebsrv
