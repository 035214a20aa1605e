// Conversion between the caller's narrow code page and UTF-8, always through
// 16-bit units, with the library's own UTF-8 coder (one to three bytes per
// unit; surrogates are coded one by one; 4-byte sequences are invalid).
// The conversions return 0, or -1 on any failure or loss.
#pragma once

#include <cstdint>

int wZEBInitLocale();
int wZEBAnsiToUtf8(const char *text, char *out, int outSize);
int wZEBUtf8ToAnsi(const char *text, char *out, int outSize);
int wZEBWideToUtf8(const uint16_t *units, char *out, int outSize);
int wZEBUtf8ToWide(const char *text, uint16_t *unitsOut, int unitCount);
// Bytes written (1 to 3) and a terminator; -1 when outSize is below 4.
int wZEBEncodeUtf8Char(uint16_t unit, char *out, int outSize);
// Bytes taken (1 to 3); -2 for an invalid or cut sequence; -1 for null.
int wZEBDecodeUtf8Char(uint16_t *unitOut, const char *bytes);

// wZEBAnsiToUtf8 for callers that must tell an allocation failure from a
// lossy conversion: ZEB_NO_MEMORY when the temporary buffer could not be
// had (out is then empty), else ZEB_SUCCESS (a loss is not reported).
int zebAnsiToUtf8Status(const char *text, char *out, int outSize);
