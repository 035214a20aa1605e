// Base64 coder of message bodies and free-text values: standard alphabet,
// "=" padding, no line breaks. The decoder takes the leading run of alphabet
// characters and ignores everything from the first other byte on, so
// malformed input is never reported, only cut short.
#include "protect/base64.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/alloc.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet ("=", white space, the terminator...).
constexpr unsigned char kNotBase64 = 64;

struct ReverseTable {
    unsigned char value[256];
};

constexpr ReverseTable makeReverseTable() {
    ReverseTable table{};
    for (int i = 0; i < 256; ++i) table.value[i] = kNotBase64;
    for (int i = 0; i < 64; ++i)
        table.value[static_cast<unsigned char>(kAlphabet[i])] =
            static_cast<unsigned char>(i);
    return table;
}

constexpr ReverseTable kReverse = makeReverseTable();

inline unsigned char sextet(char c) {
    return kReverse.value[static_cast<unsigned char>(c)];
}

// Number of leading alphabet characters, or -1 when the run is too long for
// the int lengths of the interface.
long long leadingAlphabetRun(const char *text) {
    size_t n = 0;
    while (sextet(text[n]) != kNotBase64) ++n;
    // (n + 3) / 4 * 3 + 1 must still fit in an int.
    constexpr long long kMaxRun = (static_cast<long long>(INT_MAX) - 1) / 3 * 4 - 4;
    if (n > static_cast<size_t>(kMaxRun)) return -1;
    return static_cast<long long>(n);
}

int decodedSize(long long n) {
    return static_cast<int>((n + 3) / 4 * 3 + 1);
}

// Decodes the first n characters of text (all in the alphabet) into out and
// terminates; returns the byte count.
int decodeRun(unsigned char *out, const char *text, long long n) {
    const char *p = text;
    unsigned char *o = out;
    long long left = n;
    while (left > 4) {
        unsigned char a = sextet(p[0]), b = sextet(p[1]), c = sextet(p[2]),
                      d = sextet(p[3]);
        *o++ = static_cast<unsigned char>(a << 2 | b >> 4);
        *o++ = static_cast<unsigned char>(b << 4 | c >> 2);
        *o++ = static_cast<unsigned char>(c << 6 | d);
        p += 4;
        left -= 4;
    }
    // Last group of 1 to 4 characters (none for an empty run); bits that do
    // not fill a whole byte are dropped unchecked.
    if (left >= 2)
        *o++ = static_cast<unsigned char>(sextet(p[0]) << 2 | sextet(p[1]) >> 4);
    if (left >= 3)
        *o++ = static_cast<unsigned char>(sextet(p[1]) << 4 | sextet(p[2]) >> 2);
    if (left == 4)
        *o++ = static_cast<unsigned char>(sextet(p[2]) << 6 | sextet(p[3]));
    *o = 0;
    return static_cast<int>(o - out);
}

}  // namespace

int wZEBBase64EncodeLen(int count) {
    // Refuses what would overflow: (count + 2) / 3 * 4 + 1 <= INT_MAX.
    if (count < 0 || count > INT_MAX / 4 * 3 - 3) return 0;
    return (count + 2) / 3 * 4 + 1;
}

int wZEBBase64Encode(char *out, const unsigned char *in, int count) {
    if (out == nullptr) return 0;
    if (wZEBBase64EncodeLen(count) == 0 || (in == nullptr && count > 0)) {
        out[0] = '\0';
        return 0;
    }
    const unsigned char *p = in;
    char *o = out;
    int left = count;
    while (left >= 3) {
        *o++ = kAlphabet[p[0] >> 2];
        *o++ = kAlphabet[(p[0] & 0x03) << 4 | p[1] >> 4];
        *o++ = kAlphabet[(p[1] & 0x0f) << 2 | p[2] >> 6];
        *o++ = kAlphabet[p[2] & 0x3f];
        p += 3;
        left -= 3;
    }
    if (left == 1) {
        *o++ = kAlphabet[p[0] >> 2];
        *o++ = kAlphabet[(p[0] & 0x03) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (left == 2) {
        *o++ = kAlphabet[p[0] >> 2];
        *o++ = kAlphabet[(p[0] & 0x03) << 4 | p[1] >> 4];
        *o++ = kAlphabet[(p[1] & 0x0f) << 2];
        *o++ = '=';
    }
    *o++ = '\0';
    return static_cast<int>(o - out);
}

char *wZEBBase64EncodeNew(const void *in, int count) {
    if (in == nullptr || count < 0) return nullptr;
    if (count == 0) {
        size_t len = std::strlen(static_cast<const char *>(in));
        if (len > static_cast<size_t>(INT_MAX)) return nullptr;
        count = static_cast<int>(len);
    }
    int size = wZEBBase64EncodeLen(count);
    if (size == 0) return nullptr;
    // One byte more than the text needs, as the callers have always had.
    char *out = static_cast<char *>(zebCalloc(static_cast<size_t>(size) + 1, 1));
    if (out == nullptr) return nullptr;
    wZEBBase64Encode(out, static_cast<const unsigned char *>(in), count);
    return out;
}

int wZEBBase64DecodeLen(const char *text) {
    if (text == nullptr) return 0;
    long long n = leadingAlphabetRun(text);
    return n < 0 ? 0 : decodedSize(n);
}

int wZEBBase64Decode(unsigned char *out, const char *text) {
    if (out == nullptr) return 0;
    long long n = text == nullptr ? -1 : leadingAlphabetRun(text);
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    return decodeRun(out, text, n);
}

char *wZEBBase64DecodeNew(const char *text, int *countOut) {
    if (countOut != nullptr) *countOut = 0;
    if (text == nullptr) return nullptr;
    long long n = leadingAlphabetRun(text);
    if (n < 0) return nullptr;
    int size = decodedSize(n);
    auto *out = static_cast<unsigned char *>(
        zebCalloc(static_cast<size_t>(size) + 1, 1));
    if (out == nullptr) return nullptr;
    int count = decodeRun(out, text, n);
    if (countOut != nullptr) *countOut = count;
    return reinterpret_cast<char *>(out);
}
