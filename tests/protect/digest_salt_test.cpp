/*
 * Tests the 20-byte SHA-1 digest, its comparison with Base64 text, and the salt built from clock
 * readings and random bytes. The salt tests replace the clocks and the random source through
 * tables of functions, which makes the block's content predictable; these tables are shared state
 * and have to be put back. Buffers are filled with 0xAA beforehand, so bytes that a routine should
 * leave alone can be checked afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "protect/base64.h"
#include "protect/digest.h"
#include "protect/salt.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "support/vectors.h"

namespace {

TEST(Digest, KnownAnswers) {
    const nlohmann::json vectors = loadVectors("sha1.json");
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto &c : vectors["cases"]) {
        std::string data = hexToBytes(c["bytes_hex"]);
        std::string text = c["digest_text"];
        SCOPED_TRACE(text);
        unsigned char out[20];
        ASSERT_EQ(wZEBComputeDigest(data.data(), static_cast<int>(data.size()), out, 20),
                  ZEB_SUCCESS);
        EXPECT_EQ(bytesToHex(std::string(reinterpret_cast<char *>(out), 20)),
                  c["digest_hex"].get<std::string>());
        // 20 bytes are six groups of three and two bytes over, so seven groups of four characters,
        // the last one ending in a single '='.
        EXPECT_EQ(text.size(), 28u);
        EXPECT_EQ(text.back(), '=');
        ZebPtr<char> encoded(wZEBBase64EncodeNew(out, 20));
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(std::string(encoded.get()), text);
        EXPECT_EQ(wZEBCheckDigest(data.data(), static_cast<int>(data.size()), text.c_str()),
                  ZEB_SUCCESS);
    }
}

TEST(Digest, OutputSizeBelowTwentyWritesNothing) {
    unsigned char out[24];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(wZEBComputeDigest("abc", 3, out, 19), ZEB_FAILED);
    for (unsigned char b : out) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(wZEBComputeDigest("abc", 3, out, 0), ZEB_FAILED);
    // The size is signed; treated as unsigned, -20 would pass for a very large buffer.
    EXPECT_EQ(wZEBComputeDigest("abc", 3, out, -20), ZEB_FAILED);
    EXPECT_EQ(wZEBComputeDigest("abc", 3, nullptr, 20), ZEB_FAILED);
    // Exactly 20 bytes, even into a larger buffer.
    EXPECT_EQ(wZEBComputeDigest("abc", 3, out, 24), ZEB_SUCCESS);
    // The first and last bytes of the SHA-1 of "abc", enough to show that the digest fills its 20
    // bytes.
    EXPECT_EQ(out[0], 0xa9);
    EXPECT_EQ(out[19], 0x9d);
    for (int i = 20; i < 24; ++i) EXPECT_EQ(out[i], 0xAA);
    EXPECT_EQ(wZEBComputeDigest("abc", -1, out, 20), ZEB_FAILED);
    EXPECT_EQ(wZEBComputeDigest(nullptr, 3, out, 20), ZEB_FAILED);
    // A null pointer is accepted when the length is 0, though the same pointer with a length of 3
    // is refused above.
    EXPECT_EQ(wZEBComputeDigest(nullptr, 0, out, 20), ZEB_SUCCESS);  // SHA-1 of nothing
    EXPECT_EQ(out[0], 0xda);
}

TEST(Digest, CheckIsExact) {
    const char *right = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";
    EXPECT_EQ(wZEBCheckDigest("abc", 3, right), ZEB_SUCCESS);
    // The texts are compared as they stand, not decoded first: a missing '=' or an added space
    // fails even where the decoded bytes would agree. The last one is well formed but is the
    // digest of empty input.
    for (const char *wrong : {"qzk+NkcGgWq6PiVxeFDCbJzQ2J0=", "QZK+NKCGGWQ6PIVXEFDCBJZQ2J0=",
                              "qZk+NkcGgWq6PiVxeFDCbJzQ2J0= ", " qZk+NkcGgWq6PiVxeFDCbJzQ2J0=",
                              "qZk+NkcGgWq6PiVxeFDCbJzQ2J0", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0==",
                              "", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="})
        EXPECT_EQ(wZEBCheckDigest("abc", 3, wrong), ZEB_FAILED) << "'" << wrong << "'";
    EXPECT_EQ(wZEBCheckDigest("abc", 3, nullptr), ZEB_FAILED);
    EXPECT_EQ(wZEBCheckDigest("abc", -1, right), ZEB_FAILED);
}

TEST(Digest, CheckReportsNoMemoryApartFromMismatch) {
    // The check needs an allocation, and a caller must not take running out of memory for a wrong
    // digest.
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBCheckDigest("abc", 3, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="), ZEB_NO_MEMORY);
    zebAllocFailAt(0);
}

// Every clock agrees exactly between two calls.
int64_t fixedCalendar() { return 1700000000; }
uint64_t fixedCounter() { return 0x0123456789abcdefull; }
// The same moment as fixedCalendar: 1700000000 seconds after the epoch is 14 November 2023,
// 22:13:20 UTC, a Tuesday, hence the 2 in third place.
void fixedUtc(ZebSystemTime *t) { *t = ZebSystemTime{2023, 11, 2, 14, 22, 13, 20, 123}; }

class Salt : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so replaced clocks do not leak into the next
    // one.
    void TearDown() override { zebSetClockTable(nullptr); }
};

TEST_F(Salt, TwoSaltsWithIdenticalClocksDiffer) {
    ZebClockTable table{};
    table.calendarTime = fixedCalendar;
    table.performanceCounter = fixedCounter;
    table.utcTime = fixedUtc;
    zebSetClockTable(&table);
    std::set<std::string> salts;
    // With the clocks standing still, the random bytes are what is left to make eight different
    // salts.
    for (int i = 0; i < 8; ++i) {
        unsigned char out[20];
        ASSERT_EQ(wZEBGenerateSalt(out, 20), ZEB_SUCCESS);
        salts.insert(std::string(reinterpret_cast<char *>(out), 20));
    }
    EXPECT_EQ(salts.size(), 8u);
}

// Every word of the block has its own value, so a word in the wrong place,
// in the wrong byte order or taken from the wrong field shows.
int64_t layoutCalendar() { return 0x5566A1B2; }
uint64_t layoutCounter() { return 0x0123456789ABCDEFull; }
void layoutUtc(ZebSystemTime *t) {
    // year, month, dayOfWeek (not used), day, hour, minute, second, ms
    *t = ZebSystemTime{0x07E8, 0x000C, 0x0006, 0x001F, 0x0017, 0x003B, 0x003A, 0x03E7};
}

TEST_F(Salt, BlockLayoutWordByWord) {
    ZebClockTable table{};
    table.calendarTime = layoutCalendar;
    table.performanceCounter = layoutCounter;
    table.utcTime = layoutUtc;
    zebSetClockTable(&table);
    // Eight bytes more than the block needs, as a guard that shows a write past its end.
    std::string block(ZEB_SALT_BLOCK_SIZE + 8, '\xAA');
    wZEBFillSaltBlock(reinterpret_cast<unsigned char *>(block.data()));
    const char *expected =
        "b2a16655"   // 0: calendar time
        "67452301"   // 1: high 32 bits of the counter
        "efcdab89"   // 2: low 32 bits of the counter
        "e8070000"   // 3: UTC year
        "0c000000"   // 4: month
        "1f000000"   // 5: day of the month (not the day of the week)
        "17000000"   // 6: hour
        "3b000000"   // 7: minute
        "3a000000"   // 8: second
        "e7030000";  // 9: milliseconds
    // Words are stored with the low byte first, so the year 0x07E8 appears as e8070000. Ten words
    // of four bytes take up the first 40.
    EXPECT_EQ(bytesToHex(block.substr(0, 40)), expected);
    // 64 random bytes follow, and nothing beyond the block is written.
    EXPECT_NE(block.substr(40, 64), std::string(64, '\xAA'));
    // Neither the old filling nor zeros may remain; 64 random bytes equal to either is too
    // unlikely to matter.
    EXPECT_NE(block.substr(40, 64), std::string(64, '\0'));
    EXPECT_EQ(block.substr(ZEB_SALT_BLOCK_SIZE), std::string(8, '\xAA'));
    // A null block is ignored; the call just has to return.
    wZEBFillSaltBlock(nullptr);
}

// The random part comes from the platform's random source: interrupted and
// short reads are resumed, and a failing source leaves the rest as it was.
int gRandomCalls = 0;
// Acts as a source that is interrupted once and then gives at most 10 bytes a call, so 64 bytes
// take six full reads and one of 4.
ssize_t interruptedThenShort(void *buffer, size_t length, unsigned) {
    ++gRandomCalls;
    if (gRandomCalls == 1) {
        errno = EINTR;
        return -1;
    }
    size_t n = length < 10 ? length : 10;
    std::memset(buffer, 0x5A, n);
    return static_cast<ssize_t>(n);
}
// Gives 4 bytes, then fails with an error that, unlike EINTR, is not worth another try.
ssize_t failingAfterOne(void *buffer, size_t, unsigned) {
    if (++gRandomCalls > 1) {
        errno = EIO;
        return -1;
    }
    std::memset(buffer, 0x33, 4);
    return 4;
}

TEST_F(Salt, RandomBytesComeThroughThePlatformSource) {
    std::string block(ZEB_SALT_BLOCK_SIZE, '\xAA');
    gRandomCalls = 0;
    const ZebRandomSourceTable resumed = {interruptedThenShort};
    zebSetRandomSourceTable(&resumed);
    wZEBFillSaltBlock(reinterpret_cast<unsigned char *>(block.data()));
    EXPECT_EQ(block.substr(40), std::string(64, '\x5A'));
    EXPECT_EQ(gRandomCalls, 1 + 7);  // the interruption, then 10 bytes a call

    block.assign(ZEB_SALT_BLOCK_SIZE, '\xAA');
    gRandomCalls = 0;
    const ZebRandomSourceTable failing = {failingAfterOne};
    zebSetRandomSourceTable(&failing);
    wZEBFillSaltBlock(reinterpret_cast<unsigned char *>(block.data()));
    // Put back before the checks, so that the zebRandomBytes calls below read the real source.
    zebSetRandomSourceTable(nullptr);
    EXPECT_EQ(block.substr(40, 4), std::string(4, '\x33'));
    EXPECT_EQ(block.substr(44), std::string(60, '\xAA'));
    // One good read and one failed one: the error ends the filling without a retry.
    EXPECT_EQ(gRandomCalls, 2);

    unsigned char bytes[32] = {0};
    // The result is the number of bytes obtained, so a caller can detect a short fill by comparing
    // it with the size asked for.
    EXPECT_EQ(zebRandomBytes(bytes, sizeof bytes), sizeof bytes);
    EXPECT_EQ(zebRandomBytes(nullptr, 4), 0u);
}

// The counter words alone tell two blocks of the same millisecond apart.
TEST_F(Salt, CounterVariesTheBlock) {
    // Static, because a lambda that captures nothing can be used as a plain function pointer and
    // can still reach this variable.
    static uint64_t counter = 1000;
    ZebClockTable table{};
    table.calendarTime = fixedCalendar;
    table.performanceCounter = [] { return counter++; };
    table.utcTime = fixedUtc;
    zebSetClockTable(&table);
    unsigned char first[ZEB_SALT_BLOCK_SIZE], second[ZEB_SALT_BLOCK_SIZE];
    wZEBFillSaltBlock(first);
    wZEBFillSaltBlock(second);
    // Bytes 0 to 3 hold the calendar time, 4 to 11 the counter and 12 to 39 the seven UTC words.
    // The random bytes from 40 on are left out, since they would differ anyway.
    EXPECT_EQ(std::memcmp(first, second, 4), 0);
    EXPECT_NE(std::memcmp(first + 4, second + 4, 8), 0);
    EXPECT_EQ(std::memcmp(first + 12, second + 12, 28), 0);
}

TEST_F(Salt, WritesTwentyBytesAndRefusesSmallBuffers) {
    unsigned char out[24];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(wZEBGenerateSalt(out, 19), ZEB_FAILED);
    for (unsigned char b : out) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(wZEBGenerateSalt(nullptr, 20), ZEB_FAILED);
    EXPECT_EQ(wZEBGenerateSalt(out, 24), ZEB_SUCCESS);
    for (int i = 20; i < 24; ++i) EXPECT_EQ(out[i], 0xAA);
    unsigned char again[20];
    EXPECT_EQ(wZEBGenerateSalt(again, 20), ZEB_SUCCESS);
    EXPECT_NE(std::memcmp(out, again, 20), 0);
}

TEST_F(Salt, AllocationFailureIsFailed) {
    unsigned char out[20];
    std::memset(out, 0xAA, sizeof out);
    zebAllocFailAt(1);
    // The salt routine reports a failed allocation as ZEB_FAILED, not ZEB_NO_MEMORY as the digest
    // check does, and leaves the buffer untouched.
    EXPECT_EQ(wZEBGenerateSalt(out, 20), ZEB_FAILED);
    zebAllocFailAt(0);
    for (unsigned char b : out) EXPECT_EQ(b, 0xAA);
}

}  // namespace
