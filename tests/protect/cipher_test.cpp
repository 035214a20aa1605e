/*
 * Tests enciphering and deciphering in blocks of 16 bytes under a 16-byte key, in one-shot calls
 * and through contexts that a session keeps. The one-shot routines use the length both ways: the
 * caller passes the input length and gets the output length back, or 0 beside a null result. A
 * short last block is filled with zeros and deciphering reports the padded length, so the
 * plaintext's own length has to be known by other means. The encrypt helper makes the reference
 * ciphertexts for several tests, the kept contexts included.
 */
#include "protect/cipher.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/alloc.h"
#include "support/vectors.h"

namespace {

const unsigned char *bytesOf(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The length goes in as the plaintext size and comes back as the ciphertext size. An empty
// plaintext must also give a block, not null, for the check here to hold.
std::string encrypt(const std::string &plain, const unsigned char *key = kKey) {
    int len = static_cast<int>(plain.size());
    ZebPtr<unsigned char> out(wZEBEncryptData(bytesOf(plain), &len, key));
    EXPECT_NE(out, nullptr);
    return out ? std::string(reinterpret_cast<char *>(out.get()), static_cast<size_t>(len))
               : std::string();
}

TEST(Cipher, KnownAnswersAndRoundTrip) {
    const nlohmann::json vectors = loadVectors("aes128_ecb.json");
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto &c : vectors["cases"]) {
        std::string key = hexToBytes(c["key_hex"]);
        std::string plain = hexToBytes(c["plain_hex"]);
        std::string cipher = hexToBytes(c["cipher_hex"]);
        SCOPED_TRACE(c["plain_hex"].get<std::string>());
        EXPECT_EQ(bytesToHex(encrypt(plain, bytesOf(key))), bytesToHex(cipher));

        int len = static_cast<int>(cipher.size());
        ZebPtr<unsigned char> back(wZEBDecryptData(bytesOf(cipher), &len, bytesOf(key)));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(len, static_cast<int>(cipher.size()));
        // Plaintext, zero padding to the block boundary, one more zero.
        std::string expected = plain + std::string(cipher.size() - plain.size() + 1, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.get()), cipher.size() + 1), expected);
        EXPECT_STREQ(reinterpret_cast<char *>(back.get()), plain.c_str());
    }
}

TEST(Cipher, LengthsRoundUpToWholeBlocks) {
    struct Case { int plain; int cipher; };
    // A plaintext that already fills its blocks gets no extra one: 16 stays 16, while 17 becomes
    // 32.
    for (Case c : {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32},
                   Case{32, 32}, Case{33, 48}}) {
        std::string plain(static_cast<size_t>(c.plain), 'x');
        int len = c.plain;
        ZebPtr<unsigned char> out(wZEBEncryptData(bytesOf(plain), &len, kKey));
        ASSERT_NE(out, nullptr) << c.plain;  // also for an empty plaintext
        EXPECT_EQ(len, c.cipher) << c.plain;
    }
    // The second block of 17 bytes is the 17th byte followed by 15 zeros.
    std::string seventeen = "0123456789abcdefX";
    std::string cipher = encrypt(seventeen);
    ASSERT_EQ(cipher.size(), 32u);
    // The 16 bytes given here need no padding, so equality shows both that the filler is zeros and
    // that the first block has no influence on the second.
    EXPECT_EQ(cipher.substr(16), encrypt(std::string("X") + std::string(15, '\0')));
}

// Blocks are enciphered independently, with no chaining and no starting value, so blocks 0 and 2
// match while the different block between them does not.
TEST(Cipher, SameBlockSameCiphertextWherever) {
    std::string block = "sixteen byte blk";
    std::string cipher = encrypt(block + "other block here" + block);
    ASSERT_EQ(cipher.size(), 48u);
    EXPECT_EQ(cipher.substr(0, 16), cipher.substr(32, 16));
    EXPECT_NE(cipher.substr(0, 16), cipher.substr(16, 16));
    EXPECT_EQ(cipher.substr(0, 16), encrypt(block));
}

TEST(Cipher, DecryptRefusesPartialBlocks) {
    std::string cipher = encrypt("some plaintext of 30 bytes....");
    ASSERT_EQ(cipher.size(), 32u);
    for (int len : {1, 15, 17, 31, 33}) {
        // The ciphertext sits at the very end of a heap block of len bytes,
        // so a read past it would be seen by ASan.
        ZebPtr<unsigned char> in(static_cast<unsigned char *>(zebMalloc(static_cast<size_t>(len))));
        ASSERT_NE(in, nullptr);
        // For a length of 33 there are only 32 ciphertext bytes to copy. The last byte stays
        // unset, which does no harm because the length alone must cause the refusal.
        std::memcpy(in.get(), cipher.data(), static_cast<size_t>(len < 32 ? len : 32));
        int n = len;
        EXPECT_EQ(wZEBDecryptData(in.get(), &n, kKey), nullptr) << len;
        EXPECT_EQ(n, 0) << len;
    }
    // Zero is a whole number of blocks, so it is accepted and gives a block that holds just the
    // terminating zero.
    int empty = 0;
    ZebPtr<unsigned char> none(wZEBDecryptData(bytesOf(cipher), &empty, kKey));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(none.get()[0], 0);
}

TEST(Cipher, WrongKeyDoesNotGiveThePlaintext) {
    std::string cipher = encrypt("attack at dawn!!");
    unsigned char other[16];
    std::memcpy(other, kKey, sizeof other);
    other[15] ^= 1;
    int len = 16;
    ZebPtr<unsigned char> back(wZEBDecryptData(bytesOf(cipher), &len, other));
    ASSERT_NE(back, nullptr);
    // Deciphering with a wrong key still succeeds and returns 16 bytes, because the cipher has no
    // integrity check. A caller has to recognise a wrong key from the content.
    EXPECT_NE(std::memcmp(back.get(), "attack at dawn!!", 16), 0);
}

TEST(Cipher, BadArgumentsGiveNullAndZeroLength) {
    std::string plain = "abc";
    int len = 3;
    EXPECT_EQ(wZEBEncryptData(bytesOf(plain), &len, nullptr), nullptr);
    EXPECT_EQ(len, 0);
    len = 3;
    EXPECT_EQ(wZEBEncryptData(nullptr, &len, kKey), nullptr);
    EXPECT_EQ(len, 0);
    // -16 is a multiple of the block size and must fail for its sign. INT_MAX - 14 is one byte
    // past a block boundary, so rounding it up would give 2147483648, more than an int holds. The
    // buffer has three bytes, so the refusal must come before the data is read.
    for (int bad : {-1, -16, INT_MIN, INT_MAX, INT_MAX - 14}) {
        len = bad;
        EXPECT_EQ(wZEBEncryptData(bytesOf(plain), &len, kKey), nullptr) << bad;
        EXPECT_EQ(len, 0);
        len = bad;
        EXPECT_EQ(wZEBDecryptData(bytesOf(plain), &len, kKey), nullptr) << bad;
        EXPECT_EQ(len, 0);
    }
    // Without a length pointer there is nowhere to store the 0, so null is the whole answer.
    EXPECT_EQ(wZEBEncryptData(bytesOf(plain), nullptr, kKey), nullptr);
    EXPECT_EQ(wZEBDecryptData(bytesOf(plain), nullptr, kKey), nullptr);
    len = 16;
    EXPECT_EQ(wZEBDecryptData(bytesOf(plain), &len, nullptr), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(Cipher, AllocationFailureGivesNullAndZeroLength) {
    std::string plain(20, 'p');
    int len = 20;
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBEncryptData(bytesOf(plain), &len, kKey), nullptr);
    EXPECT_EQ(len, 0);
    // A whole block, so the null result comes from the failed allocation and not from the length
    // check.
    len = 16;
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBDecryptData(bytesOf(plain), &len, kKey), nullptr);
    EXPECT_EQ(len, 0);
    zebAllocFailAt(0);
}

// A session's kept contexts, keyed once, encipher and decipher as fresh
// ones do, call after call, in either order; refusing what is no whole
// number of blocks.
TEST(Cipher, KeptSessionContextsActAsFreshOnes) {
    ZebSessionCiphers ciphers{};
    ASSERT_EQ(zebKeySessionCiphers(&ciphers, kKey), ZEB_SUCCESS);
    // The second round uses contexts that have already worked in both directions, so state left
    // over from an earlier call would show.
    for (int round = 0; round < 2; ++round) {
        for (int blocks : {0, 1, 2, 7, 960}) {
            std::string plain(static_cast<size_t>(blocks) * 16, '\0');
            for (size_t i = 0; i < plain.size(); ++i)
                plain[i] = static_cast<char>((i * 131 + static_cast<size_t>(round)) & 0xff);
            std::string buffer = plain;
            unsigned char *bytes = reinterpret_cast<unsigned char *>(buffer.data());
            const int length = static_cast<int>(buffer.size());
            // The buffer is overwritten with the ciphertext, which is why plain is kept apart for
            // both comparisons.
            ASSERT_TRUE(zebCipherInPlace(ciphers.encrypt, bytes, length)) << blocks;
            EXPECT_EQ(buffer, blocks > 0 ? encrypt(plain) : std::string()) << blocks;
            ASSERT_TRUE(zebCipherInPlace(ciphers.decrypt, bytes, length)) << blocks;
            EXPECT_EQ(buffer, plain) << blocks;
        }
    }
    unsigned char odd[17] = {};
    EXPECT_FALSE(zebCipherInPlace(ciphers.encrypt, odd, 17));
    EXPECT_FALSE(zebCipherInPlace(nullptr, odd, 16));
    zebFreeSessionCiphers(&ciphers);
    // Freeing also clears both pointers, so the structure can be keyed again.
    EXPECT_EQ(ciphers.encrypt, nullptr);
    EXPECT_EQ(ciphers.decrypt, nullptr);
    EXPECT_EQ(zebKeySessionCiphers(&ciphers, nullptr), ZEB_INVALID_PARAMETER);
}

}  // namespace
