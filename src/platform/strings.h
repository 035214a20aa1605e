// Bounded text helpers. Every copy into a fixed buffer goes through these:
// they never write beyond the size given and always terminate.
#pragma once

#include <cstddef>
#include <cstring>

// Length of text, but never more than max (text need not be terminated
// within max bytes).
inline size_t zebStrnlen(const char *text, size_t max) {
    return text == nullptr ? 0 : ::strnlen(text, max);
}

// Copies at most maxChars characters of src (stopping at its terminator)
// into dst of dstSize bytes, never more than dstSize - 1, and terminates.
// Returns the number of characters copied. A null src gives an empty text.
inline size_t zebCopyText(char *dst, size_t dstSize, const char *src,
                          size_t maxChars = static_cast<size_t>(-1)) {
    if (dst == nullptr || dstSize == 0) return 0;
    size_t limit = dstSize - 1 < maxChars ? dstSize - 1 : maxChars;
    size_t n = zebStrnlen(src, limit);
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// Appends src to the terminated text in dst (dstSize bytes) only when all of
// it fits with the terminator. Returns true when appended.
inline bool zebAppendText(char *dst, size_t dstSize, const char *src,
                          size_t srcLen) {
    if (dst == nullptr || dstSize == 0) return false;
    size_t len = zebStrnlen(dst, dstSize);
    if (len >= dstSize || srcLen > dstSize - 1 - len) return false;
    if (srcLen > 0) std::memcpy(dst + len, src, srcLen);
    dst[len + srcLen] = '\0';
    return true;
}

inline bool zebAppendText(char *dst, size_t dstSize, const char *src) {
    return zebAppendText(dst, dstSize, src, src == nullptr ? 0 : std::strlen(src));
}
