/*
 * Checks the one number reader that serves several input formats, each described by a rule. A rule
 * gives the base, the range, whether values outside it are clamped or refused, and whether a sign
 * is accepted. The main test runs a table of texts against five rules, and the other covers the
 * 32-bit form and absent arguments. In both, a refused text must leave the caller's variable as it
 * was.
 */
#include "text/number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

constexpr ZebNumberRule kDigits = kZebDigitsInt32;
constexpr ZebNumberRule kFormatted = kZebFormattedInt32;
// The fourth field makes out-of-range values stop at the limit, the fifth accepts a sign. With
// true and false, "99999999999" reads as INT32_MAX.
constexpr ZebNumberRule kClampedDigits = {10, 0, INT32_MAX, true, false};
constexpr ZebNumberRule kHex = {16, 0, UINT32_MAX, true, false};
// The reverse pair of flags: signed input, refused beyond the range. The tiny range lets a single
// digit cross either limit.
constexpr ZebNumberRule kSmall = {10, -5, 5, false, true};

// Lies outside what the cases expect to read, so finding it afterwards proves that nothing was
// stored.
constexpr int64_t kUntouched = -777;

// One reading: at most n characters of text under rule, with SIZE_MAX leaving the terminator as
// the only end.
struct Case {
    const char *what;
    const ZebNumberRule *rule;
    const char *text;
    size_t n;
    bool read;
    int64_t value;  // kUntouched where nothing may be written
};

// Digit rules demand that all characters up to the end are digits, so "12a" fails, yet passes as
// 12 when n is 2. The formatted rule skips white space, takes a sign and stops at the first other
// character: "0x10" reads as 0 and "abc" as 0 too, while text with nothing after the white space
// is refused. A terminator ends the text even when n allows more, so "4", a zero byte and "5" with
// n = 3 give 4.
TEST(NumberReader, EachRuleReadsAndRefusesAsItSays) {
    const Case cases[] = {
        // Digits only, refused beyond the range.
        {"digits", &kDigits, "0042", SIZE_MAX, true, 42},
        {"digits: the largest", &kDigits, "2147483647", SIZE_MAX, true, INT32_MAX},
        {"digits: one more", &kDigits, "2147483648", SIZE_MAX, false, kUntouched},
        {"digits: far more", &kDigits, "99999999999999999999999999", SIZE_MAX, false, kUntouched},
        {"digits: empty", &kDigits, "", SIZE_MAX, false, kUntouched},
        {"digits: a sign", &kDigits, "+1", SIZE_MAX, false, kUntouched},
        {"digits: negative", &kDigits, "-1", SIZE_MAX, false, kUntouched},
        {"digits: leading space", &kDigits, " 1", SIZE_MAX, false, kUntouched},
        {"digits: trailing letter", &kDigits, "12a", SIZE_MAX, false, kUntouched},
        {"digits: a hex letter", &kDigits, "1f", SIZE_MAX, false, kUntouched},
        {"digits: within n", &kDigits, "12a", 2, true, 12},
        {"digits: n of 0", &kDigits, "12", 0, false, kUntouched},
        // Formatted input, clamped.
        {"formatted", &kFormatted, "  \t\n-12x", SIZE_MAX, true, -12},
        {"formatted: plus", &kFormatted, "+7", SIZE_MAX, true, 7},
        {"formatted: no digit", &kFormatted, "abc", SIZE_MAX, true, 0},
        {"formatted: a sign alone", &kFormatted, "-", SIZE_MAX, true, 0},
        {"formatted: hex prefix", &kFormatted, "0x10", SIZE_MAX, true, 0},
        {"formatted: white space only", &kFormatted, " \r\v\f ", SIZE_MAX, false, kUntouched},
        {"formatted: empty", &kFormatted, "", SIZE_MAX, false, kUntouched},
        {"formatted: too large", &kFormatted, "99999999999", SIZE_MAX, true, INT32_MAX},
        {"formatted: too small", &kFormatted, "-99999999999", SIZE_MAX, true, INT32_MIN},
        {"formatted: the smallest", &kFormatted, "-2147483648", SIZE_MAX, true, INT32_MIN},
        {"formatted: within n", &kFormatted, " 123", 3, true, 12},
        {"formatted: spaces fill n", &kFormatted, "   5", 3, false, kUntouched},
        {"formatted: stops at a terminator", &kFormatted, "4\0" "5", 3, true, 4},
        // Digits only, clamped.
        {"clamped digits", &kClampedDigits, "99999999999", SIZE_MAX, true, INT32_MAX},
        {"clamped digits: a letter", &kClampedDigits, "9x", SIZE_MAX, false, kUntouched},
        // Hexadecimal, clamped to 32 bits.
        {"hex", &kHex, "fF", SIZE_MAX, true, 255},
        {"hex: the largest", &kHex, "FFFFFFFF", SIZE_MAX, true, UINT32_MAX},
        {"hex: more", &kHex, "123456789ABCDEF0123", SIZE_MAX, true, UINT32_MAX},
        {"hex: not a digit", &kHex, "1G", SIZE_MAX, false, kUntouched},
        {"hex: a prefix is not a digit", &kHex, "0x1", SIZE_MAX, false, kUntouched},
        {"hex: empty", &kHex, "", SIZE_MAX, false, kUntouched},
        // A narrow range, refused on both sides.
        {"small", &kSmall, "-5", SIZE_MAX, true, -5},
        {"small: below", &kSmall, "-6", SIZE_MAX, false, kUntouched},
        {"small: above", &kSmall, "6", SIZE_MAX, false, kUntouched},
    };
    for (const Case &c : cases) {
        // Set anew for each case, so that a value stored by an earlier one cannot hide a missing
        // write.
        int64_t value = kUntouched;
        EXPECT_EQ(zebReadNumber(c.text, c.n, *c.rule, &value), c.read) << c.what;
        EXPECT_EQ(value, c.value) << c.what;
    }
}

// INT32_MIN is read first because its magnitude, 2147483648, does not fit a positive int32_t. The
// refused "x" must then leave that value in place.
TEST(NumberReader, Int32FormAndNullArguments) {
    int32_t value = 9;
    EXPECT_TRUE(zebReadInt32("-2147483648", SIZE_MAX, kFormatted, &value));
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_FALSE(zebReadInt32("x", SIZE_MAX, kDigits, &value));
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_FALSE(zebReadInt32(nullptr, SIZE_MAX, kFormatted, &value));
    EXPECT_FALSE(zebReadInt32("1", SIZE_MAX, kFormatted, nullptr));
    int64_t wide = 3;
    EXPECT_FALSE(zebReadNumber(nullptr, SIZE_MAX, kDigits, &wide));
    EXPECT_FALSE(zebReadNumber("1", SIZE_MAX, kDigits, nullptr));
    EXPECT_EQ(wide, 3);
}

}  // namespace
