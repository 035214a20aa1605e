// The cipher and the digest of body protection, fetched from OpenSSL once
// and kept for the life of the process (never freed: a routine of another
// thread may be using them).
#pragma once

#include <openssl/evp.h>

#include "dwipapi32w.h"

// Initialises OpenSSL and fetches AES-128-ECB and SHA-1 unless that is done.
// ZEB_SUCCESS; ZEB_NO_MEMORY when OpenSSL ran out of memory; ZEB_INIT_FAILED
// for any other failure (the next call tries again). Thread-safe.
ResultCode wZEBInitAlgorithms();
// The fetched algorithms; a call before wZEBInitAlgorithms succeeded
// fetches them first (callers other than the library's lifecycle, such as
// the reference server), and null means that failed.
const EVP_CIPHER *zebAes128Ecb();
const EVP_MD *zebSha1();

// Test seam: the names fetched by the next fetch, so that a test can make it
// fail; null restores the real ones. Algorithms already fetched stay.
void zebSetAlgorithmNames(const char *cipher, const char *digest);
