// The handshake's derivations. password is the credentials' field: at most
// its first 128 bytes are used. U, P, S1 and S2 are terminated texts.
#pragma once

#include "dwipapi32w.h"

// P: base64 of SHA-1 of the password (28 characters and a terminator).
ResultCode wZEBPasswordDigestText(const char *password, char *out, int outSize);
// Client proof: base64 of SHA-1 of U, P and S1 concatenated.
ResultCode wZEBClientProof(const char *userId, const char *passwordDigest,
                           const char *salt1, char *out, int outSize);
// Session key: the first 16 bytes of SHA-1 of U, P, S1 and S2 concatenated.
ResultCode wZEBDeriveSessionKey(const char *userId, const char *passwordDigest,
                                const char *salt1, const char *salt2,
                                unsigned char key[16]);
// The base64 text of a 20-byte digest into out; ZEB_NO_MEMORY when the
// text could not be had, ZEB_BUFFER_TOO_SMALL when it does not fit.
ResultCode zebDigestText(const unsigned char *digest, char *out, int outSize);
