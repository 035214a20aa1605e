// The caller's narrow code page and its conversion to and from 16-bit
// units. UTF-8 by default; ZEB_CODEPAGE=WINDOWS-1252 in the environment,
// read once, selects Windows-1252.
#pragma once

#include <cstdint>

enum ZebCodePage { ZEB_CP_UTF8 = 0, ZEB_CP_WINDOWS_1252 = 1 };

// Reads the environment once (later calls return the same choice).
ZebCodePage zebInitCodePage();
ZebCodePage zebCodePage();
// Test seam: forces the code page.
void zebSetCodePage(ZebCodePage codePage);

// Narrow text (terminated) to terminated 16-bit units; at most unitCount
// units with the terminator. Invalid UTF-8 becomes U+FFFD. Returns false
// when the output is too small.
bool zebNarrowToWide(const char *text, uint16_t *units, int unitCount);
// Terminated units to narrow text of outSize bytes; a character the code
// page lacks becomes '?'. Returns false when the output is too small (out
// then holds the whole characters that fit, terminated).
bool zebWideToNarrow(const uint16_t *units, char *out, int outSize);
