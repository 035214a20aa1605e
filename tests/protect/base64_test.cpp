/*
 * Tests Base64 encoding and decoding, both into a buffer the caller supplies and into a block the
 * routine allocates. encodeNew and decodeNew wrap the allocating pair, let ZebPtr free the block
 * and hand back a std::string, so the tests can compare whole values. Known answers come from a
 * vector file; the rest pins down the size functions, where decoding stops, and what bad arguments
 * and a failed allocation give. Sizes for both directions include room for a terminating zero.
 */
#include "protect/base64.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/alloc.h"
#include "support/vectors.h"

namespace {

std::string encodeNew(const std::string &bytes) {
    ZebPtr<char> text(wZEBBase64EncodeNew(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_NE(text, nullptr);
    return text ? std::string(text.get()) : std::string();
}

// The string is built from the count the decoder stores and not from the terminator, so decoded
// zero bytes survive the comparison.
std::string decodeNew(const char *text, int *count = nullptr) {
    int n = -1;
    ZebPtr<char> bytes(wZEBBase64DecodeNew(text, &n));
    EXPECT_NE(bytes, nullptr);
    if (!bytes) return {};
    EXPECT_EQ(bytes.get()[n], '\0') << "zero byte behind the decoded bytes";
    if (count != nullptr) *count = n;
    return std::string(bytes.get(), static_cast<size_t>(n));
}

TEST(Base64, KnownAnswers) {
    const nlohmann::json vectors = loadVectors("base64.json");
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto &c : vectors["cases"]) {
        std::string bytes = hexToBytes(c["bytes_hex"]);
        std::string text = c["text"];
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeNew(bytes), text);  // count 0 for "" reads the terminated text
        EXPECT_EQ(decodeNew(text.c_str()), bytes);

        char out[64];
        // With the buffer full of 'x', the string comparison below holds only if the encoder
        // writes its own terminating zero. The 64 bytes take vectors of up to 45 bytes: 60
        // characters and the zero.
        std::memset(out, 'x', sizeof out);
        int n = wZEBBase64Encode(out, reinterpret_cast<const unsigned char *>(bytes.data()),
                                 static_cast<int>(bytes.size()));
        EXPECT_EQ(n, static_cast<int>(text.size()) + 1);
        EXPECT_EQ(n, wZEBBase64EncodeLen(static_cast<int>(bytes.size())));
        EXPECT_EQ(std::string(out), text);
    }
}

TEST(Base64, ShortInputsAndCounts) {
    struct Case { const char *in; const char *text; };
    for (Case c : {Case{"a", "YQ=="}, Case{"ab", "YWI="}, Case{"abc", "YWJj"}}) {
        char out[16];
        int n = wZEBBase64Encode(out, reinterpret_cast<const unsigned char *>(c.in),
                                 static_cast<int>(std::strlen(c.in)));
        // The returned count includes the zero: one, two or three bytes make one group of four
        // characters, so 5.
        EXPECT_EQ(n, 5) << c.in;
        EXPECT_STREQ(out, c.text);
    }
    EXPECT_EQ(wZEBBase64EncodeLen(0), 1);
    EXPECT_EQ(wZEBBase64EncodeLen(1), 5);
    EXPECT_EQ(wZEBBase64EncodeLen(2), 5);
    EXPECT_EQ(wZEBBase64EncodeLen(3), 5);
    // A fourth byte starts a second group: 2 * 4 + 1 = 9.
    EXPECT_EQ(wZEBBase64EncodeLen(4), 9);
}

TEST(Base64, EncodeNewOfTerminatedText) {
    // With a count of 0 the encoder measures the text up to its zero, so three bytes are encoded
    // here.
    ZebPtr<char> text(wZEBBase64EncodeNew("abc", 0));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "YWJj");
    ZebPtr<char> empty(wZEBBase64EncodeNew("", 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    // An explicit count takes embedded zero bytes too.
    ZebPtr<char> zeros(wZEBBase64EncodeNew("\0\0", 2));
    ASSERT_NE(zeros, nullptr);
    EXPECT_STREQ(zeros.get(), "AAA=");
}

// A character carries six bits and only whole bytes come out: "Y" gives none, "YW" gives one and
// "YWJ" gives two. Decoding stops without an error, so the count is how a caller learns that text
// was cut off.
TEST(Base64, DecodeStopsAtFirstByteOutsideAlphabet) {
    struct Case { const char *text; const char *bytes; int len; };
    const Case cases[] = {
        {"YQ==", "a", 1},           {"YQ", "a", 1},
        {"YWJj", "abc", 3},         {"Y", "", 0},
        {"", "", 0},                {"YWJj\nYWJj", "abc", 3},
        {"YWJjYWJj", "abcabc", 6},  {"YWJjY", "abc", 3},
        {"YWJ=garbage", "ab", 2},   {" YWJj", "", 0},
        {"YW-Jj", "a", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int n = -1;
        EXPECT_EQ(decodeNew(c.text, &n), std::string(c.bytes, static_cast<size_t>(c.len)));
        EXPECT_EQ(n, c.len);

        unsigned char out[32];
        std::memset(out, 0xAA, sizeof out);
        int len = wZEBBase64DecodeLen(c.text);
        ASSERT_LE(len, static_cast<int>(sizeof out));
        // The size is an upper bound, not the exact need, but it must have room for the zero
        // behind the data.
        EXPECT_GE(len, c.len + 1);
        EXPECT_EQ(wZEBBase64Decode(out, c.text), c.len);
        EXPECT_EQ(out[c.len], 0);
        EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<size_t>(c.len)), 0);
    }
    EXPECT_EQ(wZEBBase64DecodeLen("YQ=="), 4);  // n = 2
    EXPECT_EQ(wZEBBase64DecodeLen("YWJjY"), 7);  // n = 5
    EXPECT_EQ(wZEBBase64DecodeLen(""), 1);
}

TEST(Base64, DecodeNeverWritesBeyondDecodeLen) {
    // Every run length 0..12 of alphabet characters, decoded into exactly
    // DecodeLen bytes on the heap, so ASan sees an overrun.
    std::string run;
    for (int n = 0; n <= 12; ++n) {
        int len = wZEBBase64DecodeLen(run.c_str());
        ZebPtr<unsigned char> out(static_cast<unsigned char *>(zebMalloc(static_cast<size_t>(len))));
        ASSERT_NE(out, nullptr);
        int count = wZEBBase64Decode(out.get(), run.c_str());
        EXPECT_LT(count, len);
        // For n = 7 this is one full group, 3 bytes, plus 3 - 1 = 2 from the three characters
        // left, so 5.
        EXPECT_EQ(count, n / 4 * 3 + (n % 4 >= 2 ? n % 4 - 1 : 0));
        // The run grows after its checks, so at the top of the loop it holds exactly n characters.
        run += "/+9a"[n % 4];
    }
}

TEST(Base64, RoundTripOfAllByteValues) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The three lengths leave remainders 1, 0 and 2 when divided by 3, which covers two, no and
    // one padding character.
    for (size_t cut : {size_t{256}, size_t{255}, size_t{254}}) {
        std::string part = bytes.substr(0, cut);
        std::string text = encodeNew(part);
        EXPECT_EQ(text.size() + 1, static_cast<size_t>(wZEBBase64EncodeLen(static_cast<int>(cut))));
        EXPECT_EQ(decodeNew(text.c_str()), part);
    }
}

TEST(Base64, RefusesBadArguments) {
    EXPECT_EQ(wZEBBase64EncodeLen(-1), 0);
    EXPECT_EQ(wZEBBase64EncodeLen(INT_MIN), 0);
    EXPECT_EQ(wZEBBase64EncodeLen(INT_MAX), 0);
    // A large count that still fits: 1610612730 bytes make 2147483640 characters, and with the
    // zero 2147483641, just below INT_MAX.
    EXPECT_GT(wZEBBase64EncodeLen(INT_MAX / 4 * 3 - 3), 0);
    EXPECT_EQ(wZEBBase64EncodeNew("abc", -1), nullptr);
    EXPECT_EQ(wZEBBase64EncodeNew(nullptr, 3), nullptr);
    EXPECT_EQ(wZEBBase64EncodeNew(nullptr, 0), nullptr);
    char out[8] = "zzzz";
    EXPECT_EQ(wZEBBase64Encode(out, reinterpret_cast<const unsigned char *>("a"), -5), 0);
    // A refused count still leaves a terminated, empty text in the buffer in place of the old one.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(wZEBBase64Encode(nullptr, reinterpret_cast<const unsigned char *>("a"), 1), 0);
    // A start value other than 0 shows that the refusal itself resets the count.
    int n = 7;
    EXPECT_EQ(wZEBBase64DecodeNew(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(wZEBBase64DecodeLen(nullptr), 0);
    EXPECT_EQ(wZEBBase64Decode(nullptr, "YQ=="), 0);
}

TEST(Base64, AllocationFailureGivesNull) {
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBBase64EncodeNew("abc", 0), nullptr);
    // The failure is armed again for the second routine, and set to 0 at the end so that later
    // tests can allocate.
    zebAllocFailAt(1);
    int n = 7;
    EXPECT_EQ(wZEBBase64DecodeNew("YWJj", &n), nullptr);
    EXPECT_EQ(n, 0);
    zebAllocFailAt(0);
}

}  // namespace
