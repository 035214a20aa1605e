// AES-128 in ECB mode with zero padding. Both return a new block (zebFree)
// or null with *length set to 0.
#pragma once

// *length: plaintext length in, ciphertext length (a multiple of 16) out.
unsigned char *wZEBEncryptData(const unsigned char *in, int *length,
                               const unsigned char *key);
// *length must be a multiple of 16; the result has *length + 1 bytes, the
// last one zero.
unsigned char *wZEBDecryptData(const unsigned char *in, int *length,
                               const unsigned char *key);
