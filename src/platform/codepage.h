// The caller's narrow code page and its conversion to and from 16-bit
// units. UTF-8 by default; ZEB_CODEPAGE=WINDOWS-1252 in the environment,
// read once, selects Windows-1252.
//
// The process's locale is never consulted or changed: a program that never
// called setlocale runs in the C locale, which says nothing about its data.
// UTF-8 in: standard UTF-8 (4-byte sequences become surrogate pairs);
// invalid bytes become U+FFFD, one per maximal ill-formed subpart, so no
// text is silently dropped. UTF-8 out: surrogate pairs join into 4-byte
// sequences, a lone surrogate becomes '?'. Windows-1252: bytes 81, 8D, 8F,
// 90 and 9D map to the C1 controls of the same value; characters outside
// the code page become '?' (no best-fit look-alikes).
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
