// AES-128 in ECB mode with zero padding: every 16-byte block is enciphered on
// its own under the session key; no IV, no chaining, no length prefix. The
// cipher is the one fetched for the process; the context lives for one call
// and is freed on every path.
#include "protect/cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "protect/algorithms.h"
#include "platform/alloc.h"

namespace {

constexpr int kBlock = 16;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Runs the whole of buf (a multiple of 16 bytes) through the cipher in
// place. False on any OpenSSL failure.
bool runEcb(unsigned char *buf, int length, const unsigned char *key, bool encrypt) {
    const EVP_CIPHER *aes = zebAes128Ecb();
    if (aes == nullptr) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex2(ctx.get(), aes, key, nullptr, encrypt ? 1 : 0, nullptr) != 1)
        return false;
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return false;
    if (length == 0) return true;
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), buf, &written, buf, length) != 1 || written != length)
        return false;
    int tail = 0;
    // With padding off and whole blocks in, the final step adds nothing.
    return EVP_CipherFinal_ex(ctx.get(), buf + written, &tail) == 1 && tail == 0;
}

}  // namespace

unsigned char *wZEBEncryptData(const unsigned char *in, int *length, const unsigned char *key) {
    if (length == nullptr) return nullptr;
    int plain = *length;
    *length = 0;
    if (key == nullptr || plain < 0 || plain > INT_MAX - (kBlock - 1) ||
        (in == nullptr && plain > 0))
        return nullptr;
    int padded = (plain + kBlock - 1) / kBlock * kBlock;
    // Zero-filled, so a short last block is padded with zeros; an empty
    // plaintext still gets a (one-byte) block so that success is not null.
    ZebPtr<unsigned char> out(static_cast<unsigned char *>(
        zebCalloc(static_cast<size_t>(padded > 0 ? padded : 1), 1)));
    if (!out) return nullptr;
    if (plain > 0) std::memcpy(out.get(), in, static_cast<size_t>(plain));
    if (!runEcb(out.get(), padded, key, true)) {
        // The block may still hold plaintext.
        zebFreeSecret(out.release(), static_cast<size_t>(padded));
        return nullptr;
    }
    *length = padded;
    return out.release();
}

unsigned char *wZEBDecryptData(const unsigned char *in, int *length, const unsigned char *key) {
    if (length == nullptr) return nullptr;
    int cipherLen = *length;
    *length = 0;
    // A length that is not a whole number of blocks cannot be deciphered
    // without reading or writing past a buffer: refused like any failure.
    if (key == nullptr || cipherLen < 0 || cipherLen % kBlock != 0 ||
        (in == nullptr && cipherLen > 0))
        return nullptr;
    ZebPtr<unsigned char> out(
        static_cast<unsigned char *>(zebCalloc(static_cast<size_t>(cipherLen) + 1, 1)));
    if (!out) return nullptr;
    if (cipherLen > 0) std::memcpy(out.get(), in, static_cast<size_t>(cipherLen));
    if (!runEcb(out.get(), cipherLen, key, false)) {
        zebFreeSecret(out.release(), static_cast<size_t>(cipherLen) + 1);
        return nullptr;
    }
    out.get()[cipherLen] = 0;
    *length = cipherLen;
    return out.release();
}

ResultCode zebKeySessionCiphers(ZebSessionCiphers *ciphers, const unsigned char *key) {
    if (ciphers == nullptr || key == nullptr) return ZEB_INVALID_PARAMETER;
    ciphers->encrypt = nullptr;
    ciphers->decrypt = nullptr;
    const EVP_CIPHER *aes = zebAes128Ecb();
    if (aes == nullptr) return ZEB_NO_MEMORY;
    CipherCtx encrypt(EVP_CIPHER_CTX_new());
    CipherCtx decrypt(EVP_CIPHER_CTX_new());
    if (!encrypt || !decrypt) return ZEB_NO_MEMORY;
    if (EVP_CipherInit_ex2(encrypt.get(), aes, key, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(encrypt.get(), 0) != 1 ||
        EVP_CipherInit_ex2(decrypt.get(), aes, key, nullptr, 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(decrypt.get(), 0) != 1)
        return ZEB_NO_MEMORY;
    ciphers->encrypt = encrypt.release();
    ciphers->decrypt = decrypt.release();
    return ZEB_SUCCESS;
}

void zebFreeSessionCiphers(ZebSessionCiphers *ciphers) {
    if (ciphers == nullptr) return;
    EVP_CIPHER_CTX_free(ciphers->encrypt);
    EVP_CIPHER_CTX_free(ciphers->decrypt);
    ciphers->encrypt = nullptr;
    ciphers->decrypt = nullptr;
}

bool zebCipherInPlace(EVP_CIPHER_CTX *context, unsigned char *buffer, int length) {
    if (context == nullptr || buffer == nullptr || length < 0 || length % kBlock != 0) return false;
    // Started again with the key schedule it holds, in its direction.
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, nullptr, -1, nullptr) != 1) return false;
    if (length == 0) return true;
    int written = 0;
    if (EVP_CipherUpdate(context, buffer, &written, buffer, length) != 1 || written != length)
        return false;
    int tail = 0;
    return EVP_CipherFinal_ex(context, buffer + written, &tail) == 1 && tail == 0;
}
