// AES-128 in ECB mode with zero padding. Both return a new block (zebFree)
// or null with *length set to 0.
#pragma once

#include <openssl/types.h>

#include "dwipapi32w.h"

// *length: plaintext length in, ciphertext length (a multiple of 16) out.
unsigned char *wZEBEncryptData(const unsigned char *in, int *length,
                               const unsigned char *key);
// *length must be a multiple of 16; the result has *length + 1 bytes, the
// last one zero.
unsigned char *wZEBDecryptData(const unsigned char *in, int *length,
                               const unsigned char *key);

// A session's two cipher contexts, keyed once with its key and kept for its
// calls; freeing them cleanses the key schedules.
struct ZebSessionCiphers {
    EVP_CIPHER_CTX *encrypt;
    EVP_CIPHER_CTX *decrypt;
};
// Keys both; ZEB_NO_MEMORY when a context cannot be had or keyed (the
// cipher's fetch failing included), with nothing left to free.
ResultCode zebKeySessionCiphers(ZebSessionCiphers *ciphers, const unsigned char *key);
void zebFreeSessionCiphers(ZebSessionCiphers *ciphers);
// Runs length bytes of buffer (a multiple of 16) through a kept context in
// place. False on any failure.
bool zebCipherInPlace(EVP_CIPHER_CTX *context, unsigned char *buffer, int length);
