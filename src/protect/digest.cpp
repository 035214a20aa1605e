// SHA-1 of a buffer and the comparison of its text form (base64 of the 20
// bytes, 28 characters ending in "=").
#include "protect/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "protect/algorithms.h"
#include "protect/base64.h"
#include "platform/alloc.h"

ResultCode wZEBComputeDigest(const void *data, int length, unsigned char *out, int outSize) {
    if (out == nullptr || outSize < ZEB_DIGEST_SIZE) return ZEB_FAILED;
    if (length < 0 || (data == nullptr && length > 0)) return ZEB_FAILED;
    // Hashed into a local first so that nothing but the 20 bytes reaches out.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    static const unsigned char kNoData = 0;
    const EVP_MD *sha1 = zebSha1();
    if (sha1 == nullptr) return ZEB_FAILED;
    int ok = EVP_Digest(length > 0 ? data : &kNoData, static_cast<size_t>(length), md, &mdLen,
                        sha1, nullptr);
    if (ok != 1 || mdLen != ZEB_DIGEST_SIZE) {
        OPENSSL_cleanse(md, sizeof md);
        return ZEB_FAILED;
    }
    std::memcpy(out, md, ZEB_DIGEST_SIZE);
    OPENSSL_cleanse(md, sizeof md);  // may be the digest of a password
    return ZEB_SUCCESS;
}

// ZEB_NO_MEMORY when the digest text cannot be allocated: that is not a
// mismatch, and the caller should not report it as one.
ResultCode wZEBCheckDigest(const void *data, int length, const char *expected) {
    if (expected == nullptr) return ZEB_FAILED;
    unsigned char digest[ZEB_DIGEST_SIZE + 1] = {};
    ResultCode rc = wZEBComputeDigest(data, length, digest, ZEB_DIGEST_SIZE);
    if (rc != ZEB_SUCCESS) return ZEB_FAILED;
    ZebPtr<char> text(wZEBBase64EncodeNew(digest, ZEB_DIGEST_SIZE));
    OPENSSL_cleanse(digest, sizeof digest);
    if (!text) return ZEB_NO_MEMORY;
    // Exact, terminator included: case matters and nothing is trimmed.
    return std::strcmp(text.get(), expected) == 0 ? ZEB_SUCCESS : ZEB_FAILED;
}
