// Narrow code page <-> UTF-8 through 16-bit units. The UTF-8 side uses the
// protocol's own coder: one unit at a time, one to three bytes per unit, so a
// character outside the BMP travels as two 3-byte sequences and 4-byte
// sequences are invalid. Each conversion allocates one temporary buffer of
// (text length + 1) units and frees it before returning.
#include "text/convert.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "dwipapi32w.h"
#include "platform/alloc.h"
#include "platform/codepage.h"

namespace {

// 0 until wZEBInitLocale has run, then 1.
std::atomic<int> gLocaleSet{0};

void ensureLocale() {
    if (gLocaleSet.load(std::memory_order_acquire) == 0) wZEBInitLocale();
}

// Temporary buffer of text length + 1 units; null when the text is too long
// for the int counts or memory runs out (*noMemory tells which).
ZebPtr<uint16_t> unitsFor(const char *text, int *unitCount, bool *noMemory) {
    size_t len = std::strlen(text);
    *noMemory = false;
    if (len >= static_cast<size_t>(INT_MAX)) return nullptr;
    *unitCount = static_cast<int>(len) + 1;
    ZebPtr<uint16_t> units(static_cast<uint16_t *>(zebMalloc((len + 1) * sizeof(uint16_t))));
    if (!units) *noMemory = true;
    return units;
}

int ansiToUtf8(const char *text, char *out, int outSize, bool *noMemory) {
    *noMemory = false;
    ensureLocale();
    if (out == nullptr || outSize <= 0) return -1;
    out[0] = '\0';
    if (text == nullptr) return -1;
    int unitCount = 0;
    ZebPtr<uint16_t> units = unitsFor(text, &unitCount, noMemory);
    if (!units) return -1;
    // Every narrow byte gives at most one unit (a 4-byte sequence two), so
    // the buffer cannot run short; a failure here is still reported.
    if (!zebNarrowToWide(text, units.get(), unitCount)) {
        out[0] = '\0';
        return -1;
    }
    return wZEBWideToUtf8(units.get(), out, outSize) == 0 ? 0 : -1;
}

}  // namespace

// Selects the caller's code page once. The process's locale is left alone:
// the library must not change it under the calling application.
int wZEBInitLocale() {
    if (gLocaleSet.load(std::memory_order_acquire) != 1) {
        zebInitCodePage();
        gLocaleSet.store(1, std::memory_order_release);
    }
    return 0;
}

int wZEBAnsiToUtf8(const char *text, char *out, int outSize) {
    bool noMemory = false;
    return ansiToUtf8(text, out, outSize, &noMemory);
}

int zebAnsiToUtf8Status(const char *text, char *out, int outSize) {
    bool noMemory = false;
    ansiToUtf8(text, out, outSize, &noMemory);
    return noMemory ? ZEB_NO_MEMORY : ZEB_SUCCESS;
}

int wZEBUtf8ToAnsi(const char *text, char *out, int outSize) {
    ensureLocale();
    if (out == nullptr || outSize <= 0) return -1;
    out[0] = '\0';
    if (text == nullptr) return -1;
    int unitCount = 0;
    bool noMemory = false;
    ZebPtr<uint16_t> units = unitsFor(text, &unitCount, &noMemory);
    if (!units) return -1;
    // A loss here (question marks for invalid bytes) makes the result -1,
    // but the text still goes through.
    int result = wZEBUtf8ToWide(text, units.get(), unitCount);
    if (!zebWideToNarrow(units.get(), out, outSize)) result = -1;
    return result;
}

int wZEBWideToUtf8(const uint16_t *units, char *out, int outSize) {
    if (units == nullptr || out == nullptr || outSize <= 0) return -1;
    out[0] = '\0';
    int written = 0;
    for (const uint16_t *u = units; *u != 0; ++u) {
        char bytes[4];
        int len = wZEBEncodeUtf8Char(*u, bytes, sizeof bytes);
        // Only whole characters, and always room for the terminator.
        if (len < 0 || written + len > outSize - 1) {
            out[written] = '\0';
            return -1;
        }
        std::memcpy(out + written, bytes, static_cast<size_t>(len));
        written += len;
    }
    out[written] = '\0';
    return 0;
}

int wZEBUtf8ToWide(const char *text, uint16_t *unitsOut, int unitCount) {
    if (text == nullptr || unitsOut == nullptr || unitCount <= 0) return -1;
    bool loss = false;
    bool previousInvalid = false;
    int written = 0;
    const char *p = text;
    while (*p != '\0' && written < unitCount - 1) {
        uint16_t unit = 0;
        int taken = wZEBDecodeUtf8Char(&unit, p);
        if (taken > 0) {
            unitsOut[written++] = unit;
            p += taken;
            previousInvalid = false;
        } else if (taken == -2) {
            // A run of invalid bytes gives one question mark.
            if (!previousInvalid) {
                unitsOut[written++] = '?';
                previousInvalid = true;
            }
            ++p;
            loss = true;
        } else {
            unitsOut[written] = 0;
            return -1;
        }
    }
    unitsOut[written] = 0;
    if (*p != '\0') loss = true;  // the output was full
    return loss ? -1 : 0;
}

int wZEBEncodeUtf8Char(uint16_t unit, char *out, int outSize) {
    if (out == nullptr || outSize < 4) return -1;
    int n;
    if (unit < 0x80) {
        out[0] = static_cast<char>(unit);
        n = 1;
    } else if (unit < 0x800) {
        out[0] = static_cast<char>(0xC0 | unit >> 6);
        out[1] = static_cast<char>(0x80 | (unit & 0x3F));
        n = 2;
    } else {
        // Surrogates too: each unit is coded on its own.
        out[0] = static_cast<char>(0xE0 | unit >> 12);
        out[1] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (unit & 0x3F));
        n = 3;
    }
    out[n] = '\0';
    return n;
}

int wZEBDecodeUtf8Char(uint16_t *unitOut, const char *bytes) {
    if (unitOut == nullptr || bytes == nullptr) return -1;
    *unitOut = 0;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    // Following bytes are taken as they come (no 10xxxxxx check, overlong
    // forms accepted), except the terminator, which ends the sequence early.
    if (b[0] < 0x80) {
        *unitOut = b[0];
        return 1;
    }
    if ((b[0] & 0xE0) == 0xC0) {
        if (b[1] == 0) return -2;
        *unitOut = static_cast<uint16_t>((b[0] & 0x1F) << 6 | (b[1] & 0x3F));
        return 2;
    }
    if ((b[0] & 0xF0) == 0xE0) {
        if (b[1] == 0 || b[2] == 0) return -2;
        *unitOut = static_cast<uint16_t>((b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F));
        return 3;
    }
    return -2;
}
