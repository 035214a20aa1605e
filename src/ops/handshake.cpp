// The handshake's derivations: the password digest P, the client proof and
// the session key, each a SHA-1 of the handshake's texts.
#include "ops/handshake.h"

#include <cstring>
#include <memory>

#include "core/session_table.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "protect/base64.h"
#include "protect/digest.h"

namespace {

// A longer password gives the same P as its first 128 bytes, so changing this number changes P for
// such passwords.
constexpr size_t kPasswordUsed = 128;

// A base64 text from wZEBBase64EncodeNew; it may hold a secret, so it is
// wiped when freed.
struct SecretTextDeleter {
    // The length is measured at the moment of freeing, so the text must still be terminated then;
    // the one added covers the terminator.
    void operator()(char *text) const {
        if (text != nullptr) zebFreeSecret(text, std::strlen(text) + 1);
    }
};
using SecretText = std::unique_ptr<char, SecretTextDeleter>;

// SHA-1 of the concatenation of up to four terminated texts (null ones
// count as empty).
ResultCode digestOfTexts(const char *a, const char *b, const char *c, const char *d,
                         unsigned char digest[ZEB_DIGEST_SIZE]) {
    // U (192), P (28), S1 (28), S2 (29): the handshake's texts.
    char joined[ZEB_USER_ID_UTF8_SIZE + 3 * 30] = {0};
    ZebWiper wipe(joined, sizeof joined);
    // The texts are joined in argument order with nothing between them, so swapping two arguments
    // changes the digest. P, S1 and S2 take 28 + 28 + 29 = 85 bytes of the 90 added to the user
    // id's size, which leaves room for the terminator.
    for (const char *part : {a, b, c, d}) {
        // A text that does not fit ends the derivation: the digest of a cut text would match
        // nothing on the other side.
        if (part != nullptr && !zebAppendText(joined, sizeof joined, part))
            return ZEB_INVALID_PARAMETER;
    }
    return wZEBComputeDigest(joined, static_cast<int>(std::strlen(joined)), digest,
                             ZEB_DIGEST_SIZE);
}

}  // namespace

ResultCode zebDigestText(const unsigned char *digest, char *out, int outSize) {
    SecretText text(wZEBBase64EncodeNew(digest, ZEB_DIGEST_SIZE));
    if (!text) return ZEB_NO_MEMORY;
    // Base64 turns 20 bytes into 28 characters, so outSize must be 29 or more: with 28, 28 >= 28
    // refuses, because the terminator would have no place.
    if (std::strlen(text.get()) >= static_cast<size_t>(outSize)) return ZEB_BUFFER_TOO_SMALL;
    zebCopyText(out, static_cast<size_t>(outSize), text.get());
    return ZEB_SUCCESS;
}

ResultCode wZEBPasswordDigestText(const char *password, char *out, int outSize) {
    if (password == nullptr || out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    char copy[kPasswordUsed + 1] = {0};
    unsigned char digest[ZEB_DIGEST_SIZE] = {0};
    ZebWiper wipeCopy(copy, sizeof copy);
    ZebWiper wipeDigest(digest, sizeof digest);
    // The copy is one byte longer than the limit, so a password that fills all 128 bytes is still
    // terminated for the strlen below.
    zebCopyText(copy, sizeof copy, password, kPasswordUsed);
    ResultCode rc = wZEBComputeDigest(copy, static_cast<int>(std::strlen(copy)), digest,
                                      sizeof digest);
    if (rc != ZEB_SUCCESS) return rc;
    return zebDigestText(digest, out, outSize);
}

ResultCode wZEBClientProof(const char *userId, const char *passwordDigest,
                           const char *salt1, char *out, int outSize) {
    if (out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    unsigned char digest[ZEB_DIGEST_SIZE] = {0};
    ZebWiper wipe(digest, sizeof digest);
    ResultCode rc = digestOfTexts(userId, passwordDigest, salt1, nullptr, digest);
    if (rc != ZEB_SUCCESS) return rc;
    return zebDigestText(digest, out, outSize);
}

ResultCode wZEBDeriveSessionKey(const char *userId, const char *passwordDigest,
                                const char *salt1, const char *salt2,
                                unsigned char key[16]) {
    if (key == nullptr) return ZEB_INVALID_PARAMETER;
    unsigned char digest[ZEB_DIGEST_SIZE] = {0};
    ZebWiper wipe(digest, sizeof digest);
    ResultCode rc = digestOfTexts(userId, passwordDigest, salt1, salt2, digest);
    if (rc != ZEB_SUCCESS) return rc;
    // The last four of the digest's 20 bytes are dropped. On an earlier failure key is left
    // untouched.
    std::memcpy(key, digest, 16);
    return ZEB_SUCCESS;
}
