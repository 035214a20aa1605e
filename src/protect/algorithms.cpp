/*
 * Keeps two OpenSSL objects for the whole process, one cipher and one digest, each in its own
 * atomic slot. The accessors read their slot without a lock and enter the locked fetch only while
 * it is null, whereas wZEBInitAlgorithms runs both fetches up front. A filled slot is not fetched
 * again, and a failed fetch leaves it null so that a later call can retry.
 */
#include "protect/algorithms.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <mutex>

namespace {

constexpr const char *kCipherName = "AES-128-ECB";
constexpr const char *kDigestName = "SHA1";

std::mutex gFetchLock;
std::atomic<EVP_CIPHER *> gCipher{nullptr};
std::atomic<EVP_MD *> gDigest{nullptr};
const char *gCipherName = kCipherName;  // guarded by gFetchLock
const char *gDigestName = kDigestName;

// The failure OpenSSL left in its error queue, which is then emptied.
ResultCode failure() {
    bool memory = false;
    // The whole queue is read because the allocation failure may lie among other errors, and
    // leftovers would be mistaken for the cause of a later failure.
    while (unsigned long error = ERR_get_error())
        if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) memory = true;
    return memory ? ZEB_NO_MEMORY : ZEB_INIT_FAILED;
}

// Fetches into slot unless it is filled; under gFetchLock.
template <class T, T *(*Fetch)(OSSL_LIB_CTX *, const char *, const char *)>
ResultCode fetchInto(std::atomic<T *> &slot, const char *name) {
    if (slot.load(std::memory_order_relaxed) != nullptr) return ZEB_SUCCESS;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return failure();
    T *fetched = Fetch(nullptr, name, nullptr);
    if (fetched == nullptr) return failure();
    // Release pairs with the acquire loads in the accessors, so a thread that sees the pointer
    // also sees the object behind it.
    slot.store(fetched, std::memory_order_release);
    return ZEB_SUCCESS;
}

ResultCode fetchCipher() {
    std::lock_guard<std::mutex> guard(gFetchLock);
    return fetchInto<EVP_CIPHER, EVP_CIPHER_fetch>(gCipher, gCipherName);
}

ResultCode fetchDigest() {
    std::lock_guard<std::mutex> guard(gFetchLock);
    return fetchInto<EVP_MD, EVP_MD_fetch>(gDigest, gDigestName);
}

}  // namespace

ResultCode wZEBInitAlgorithms() {
    ResultCode rc = fetchCipher();
    return rc != ZEB_SUCCESS ? rc : fetchDigest();
}

const EVP_CIPHER *zebAes128Ecb() {
    EVP_CIPHER *cipher = gCipher.load(std::memory_order_acquire);
    if (cipher == nullptr && fetchCipher() == ZEB_SUCCESS) cipher = gCipher.load(std::memory_order_acquire);
    return cipher;
}

const EVP_MD *zebSha1() {
    EVP_MD *digest = gDigest.load(std::memory_order_acquire);
    if (digest == nullptr && fetchDigest() == ZEB_SUCCESS) digest = gDigest.load(std::memory_order_acquire);
    return digest;
}

void zebSetAlgorithmNames(const char *cipher, const char *digest) {
    std::lock_guard<std::mutex> guard(gFetchLock);
    // The pointer itself is kept, so the caller's string must stay valid for as long as a fetch
    // may use it.
    gCipherName = cipher != nullptr ? cipher : kCipherName;
    gDigestName = digest != nullptr ? digest : kDigestName;
}
