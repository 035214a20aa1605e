// Base64 (standard alphabet, "=" padding, no line breaks). The decoder
// stops at the first byte outside the alphabet. Allocating forms return
// blocks of zebMalloc that the caller frees with zebFree; null on failure.
#pragma once

int wZEBBase64EncodeLen(int count);
int wZEBBase64Encode(char *out, const unsigned char *in, int count);
// count 0: in is a terminated text, take its length.
char *wZEBBase64EncodeNew(const void *in, int count);
int wZEBBase64DecodeLen(const char *text);
int wZEBBase64Decode(unsigned char *out, const char *text);
// Decoded bytes with a zero byte behind them; *countOut (optional) receives
// the number of decoded bytes.
char *wZEBBase64DecodeNew(const char *text, int *countOut);
