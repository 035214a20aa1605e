// SHA-1 digests and their text form (base64 of the 20 bytes).
#pragma once

#include "dwipapi32w.h"

#define ZEB_DIGEST_SIZE 20
#define ZEB_DIGEST_TEXT_LEN 28

// Writes the 20 digest bytes; ZEB_FAILED when outSize is below 20.
ResultCode wZEBComputeDigest(const void *data, int length, unsigned char *out,
                             int outSize);
// ZEB_SUCCESS when the digest text of data equals expected exactly,
// ZEB_FAILED otherwise, ZEB_NO_MEMORY when the digest text cannot be made.
ResultCode wZEBCheckDigest(const void *data, int length, const char *expected);
