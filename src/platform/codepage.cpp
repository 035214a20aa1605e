// The caller's narrow code page: UTF-8, or Windows-1252 for data that comes
// from Windows (ZEB_CODEPAGE=WINDOWS-1252).
#include "platform/codepage.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>

namespace {

// -1 until chosen; then a ZebCodePage for the rest of the process.
std::atomic<int> gCodePage{-1};

// Bytes 80 to 9F of Windows-1252; the rest of the page is ISO-8859-1.
// 81, 8D, 8F, 90 and 9D are unassigned and map to the same C1 control.
const uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr uint16_t kReplacement = 0xFFFD;

bool isHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes one code point as one or two units if they fit before the
// terminator slot. False when full.
bool putCodePoint(uint32_t cp, uint16_t *units, int unitCount, int *written) {
    int need = cp >= 0x10000 ? 2 : 1;
    if (*written + need > unitCount - 1) return false;
    if (need == 1) {
        units[(*written)++] = static_cast<uint16_t>(cp);
    } else {
        cp -= 0x10000;
        units[(*written)++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
        units[(*written)++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    }
    return true;
}

// Decodes one standard UTF-8 sequence at s (not at the terminator). Stores
// the code point (U+FFFD for an ill-formed sequence) and returns the bytes
// taken: the whole sequence, or the maximal ill-formed subpart (at least 1).
// Never reads past a zero byte: zero is no continuation byte.
int decodeUtf8(const unsigned char *s, uint32_t *cp) {
    unsigned char b0 = s[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    int need;
    unsigned char lower = 0x80, upper = 0xBF;
    uint32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lower = 0xA0;  // overlong
        if (b0 == 0xED) upper = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lower = 0x90;  // overlong
        if (b0 == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        *cp = kReplacement;
        return 1;
    }
    for (int k = 1; k <= need; ++k) {
        unsigned char b = s[k];
        if (b < lower || b > upper) {
            *cp = kReplacement;
            return k;
        }
        value = value << 6 | (b & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    *cp = value;
    return need + 1;
}

bool utf8ToWide(const char *text, uint16_t *units, int unitCount) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    int written = 0;
    bool ok = true;
    while (*s != 0) {
        uint32_t cp = 0;
        int taken = decodeUtf8(s, &cp);
        if (!putCodePoint(cp, units, unitCount, &written)) {
            ok = false;
            break;
        }
        s += taken;
    }
    units[written] = 0;
    return ok;
}

bool cp1252ToWide(const char *text, uint16_t *units, int unitCount) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    int written = 0;
    bool ok = true;
    for (; *s != 0; ++s) {
        if (written >= unitCount - 1) {
            ok = false;
            break;
        }
        unsigned char b = *s;
        units[written++] = b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b;
    }
    units[written] = 0;
    return ok;
}

// Appends len bytes to out (written so far) if they fit with the terminator.
bool putBytes(const char *bytes, int len, char *out, int outSize, int *written) {
    if (*written + len > outSize - 1) return false;
    for (int i = 0; i < len; ++i) out[(*written)++] = bytes[i];
    return true;
}

// One character of the units (a unit, or a surrogate pair) as UTF-8; a
// lone surrogate becomes '?'. Returns the byte count, *step the units used.
int encodeUtf8(const uint16_t *u, char *bytes, int *step) {
    uint32_t cp = u[0];
    *step = 1;
    if (isHighSurrogate(u[0]) && isLowSurrogate(u[1])) {
        cp = 0x10000 + ((static_cast<uint32_t>(u[0]) - 0xD800) << 10) + (u[1] - 0xDC00);
        *step = 2;
    } else if (isHighSurrogate(u[0]) || isLowSurrogate(u[0])) {
        bytes[0] = '?';
        return 1;
    }
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | cp >> 6);
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | cp >> 12);
        bytes[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | cp >> 18);
    bytes[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// One character as Windows-1252; '?' for what the page lacks (a surrogate
// pair is one character and gives one '?').
char encodeCp1252(const uint16_t *u, int *step) {
    *step = isHighSurrogate(u[0]) && isLowSurrogate(u[1]) ? 2 : 1;
    uint16_t c = u[0];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace

ZebCodePage zebInitCodePage() {
    int current = gCodePage.load(std::memory_order_acquire);
    if (current >= 0) return static_cast<ZebCodePage>(current);
    const char *env = std::getenv("ZEB_CODEPAGE");
    int chosen = env != nullptr && ::strcasecmp(env, "WINDOWS-1252") == 0 ? ZEB_CP_WINDOWS_1252
                                                                          : ZEB_CP_UTF8;
    // The first choice made stands, also against a racing thread.
    gCodePage.compare_exchange_strong(current, chosen, std::memory_order_acq_rel);
    return static_cast<ZebCodePage>(gCodePage.load(std::memory_order_acquire));
}

ZebCodePage zebCodePage() {
    int current = gCodePage.load(std::memory_order_acquire);
    return current >= 0 ? static_cast<ZebCodePage>(current) : zebInitCodePage();
}

void zebSetCodePage(ZebCodePage codePage) {
    gCodePage.store(codePage, std::memory_order_release);
}

bool zebNarrowToWide(const char *text, uint16_t *units, int unitCount) {
    if (units == nullptr || unitCount <= 0) return false;
    units[0] = 0;
    if (text == nullptr) return false;
    return zebCodePage() == ZEB_CP_WINDOWS_1252 ? cp1252ToWide(text, units, unitCount)
                                                : utf8ToWide(text, units, unitCount);
}

bool zebWideToNarrow(const uint16_t *units, char *out, int outSize) {
    if (out == nullptr || outSize <= 0) return false;
    out[0] = '\0';
    if (units == nullptr) return false;
    bool cp1252 = zebCodePage() == ZEB_CP_WINDOWS_1252;
    int written = 0;
    bool ok = true;
    for (const uint16_t *u = units; *u != 0;) {
        char bytes[4];
        int len, step;
        if (cp1252) {
            bytes[0] = encodeCp1252(u, &step);
            len = 1;
        } else {
            len = encodeUtf8(u, bytes, &step);
        }
        if (!putBytes(bytes, len, out, outSize, &written)) {
            ok = false;
            break;
        }
        u += step;
    }
    out[written] = '\0';
    return ok;
}
