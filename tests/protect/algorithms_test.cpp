// The cipher and digest are fetched once and kept; a failed fetch fails the
// routines that need them, and the next call tries again.
#include "protect/algorithms.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "protect/cipher.h"
#include "protect/digest.h"
#include "platform/alloc.h"

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool encrypts() {
    int length = 5;
    ZebPtr<unsigned char> out(wZEBEncryptData(reinterpret_cast<const unsigned char *>("hello"), &length, kKey));
    return out != nullptr && length == 16;
}

bool digests() {
    unsigned char md[ZEB_DIGEST_SIZE];
    return wZEBComputeDigest("abc", 3, md, sizeof md) == ZEB_SUCCESS;
}

TEST(Algorithms, FetchedOnceAndKept) {
    ASSERT_EQ(wZEBInitAlgorithms(), ZEB_SUCCESS);
    const EVP_CIPHER *cipher = zebAes128Ecb();
    const EVP_MD *digest = zebSha1();
    ASSERT_NE(cipher, nullptr);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(cipher), 16);
    EXPECT_EQ(EVP_MD_get_size(digest), ZEB_DIGEST_SIZE);
    EXPECT_TRUE(encrypts());
    EXPECT_TRUE(digests());
    EXPECT_EQ(wZEBInitAlgorithms(), ZEB_SUCCESS);
    EXPECT_EQ(zebAes128Ecb(), cipher);
    EXPECT_EQ(zebSha1(), digest);
}

// In a process of its own, where nothing was fetched yet.
TEST(AlgorithmsFresh, FailedFetchFailsTheRoutinesUntilItSucceeds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int failed = 0;
            zebSetAlgorithmNames("NO-SUCH-CIPHER", nullptr);
            if (wZEBInitAlgorithms() != ZEB_INIT_FAILED) failed |= 1;
            if (zebAes128Ecb() != nullptr || encrypts()) failed |= 2;
            if (!digests()) failed |= 4;  // the digest was fetched all the same
            zebSetAlgorithmNames(nullptr, "NO-SUCH-DIGEST");
            if (!encrypts()) failed |= 8;
            zebSetAlgorithmNames(nullptr, nullptr);
            if (wZEBInitAlgorithms() != ZEB_SUCCESS || !encrypts() || !digests()) failed |= 16;
            std::exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            zebSetAlgorithmNames(nullptr, "NO-SUCH-DIGEST");
            int failed = wZEBInitAlgorithms() != ZEB_INIT_FAILED || digests() ? 1 : 0;
            std::exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

// OpenSSL running out of memory while it fetches gives ZEB_NO_MEMORY, and the
// next call, with memory again, fetches them. In a process of its own, so
// that OpenSSL's allocator is set before its first allocation.
bool gOpenSslOutOfMemory = false;
void *failingMalloc(size_t size, const char *, int) { return gOpenSslOutOfMemory ? nullptr : std::malloc(size); }
void *failingRealloc(void *block, size_t size, const char *, int) {
    return gOpenSslOutOfMemory ? nullptr : std::realloc(block, size);
}
void plainFree(void *block, const char *, int) { std::free(block); }

TEST(AlgorithmsFresh, OutOfMemoryInTheFetchIsNoMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (CRYPTO_set_mem_functions(failingMalloc, failingRealloc, plainFree) != 1) std::exit(1);
            // OpenSSL itself and its error queue first: what fails is the fetch.
            if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) std::exit(2);
            (void)ERR_get_error();
            gOpenSslOutOfMemory = true;
            ResultCode rc = wZEBInitAlgorithms();
            gOpenSslOutOfMemory = false;
            int failed = rc != ZEB_NO_MEMORY ? 4 : 0;
            if (wZEBInitAlgorithms() != ZEB_SUCCESS || !encrypts() || !digests()) failed |= 8;
            std::exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
