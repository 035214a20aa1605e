/*
 * Checks the small in-place text helpers for case, number format, character replacement and blank
 * text. The checking and replacing helpers return 0 for success and 1 otherwise, while the blank
 * test returns 1 for yes. An absent text is accepted by each of them without a crash.
 */
#include "text/helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The byte 0xE9 and the characters around the letter ranges must stay, so the result cannot depend
// on the locale.
TEST(TextHelpers, ToUpperChangesOnlyAsciiLetters) {
    char text[] = "abz-AZ09_\xe9{`";
    wZEBToUpper(text);
    EXPECT_STREQ(text, "ABZ-AZ09_\xe9{`");
    wZEBToUpper(nullptr);
}

TEST(TextHelpers, CheckDecimal) {
    struct Case { const char *text; int result; };
    for (Case c : {Case{"", 1}, Case{"-5", 1}, Case{"12a", 1}, Case{"0042", 0},
                   Case{"7", 0}, Case{" 1", 1}, Case{"1 ", 1}, Case{"+1", 1},
                   Case{"1.5", 1}, Case{"1,5", 1}, Case{nullptr, 1}})
        EXPECT_EQ(wZEBCheckDecimal(c.text), c.result) << (c.text ? c.text : "(null)");
}

// The buffer is changed even when the check fails: one leading "0x" is removed and letters are
// raised, so "0x0x1" ends as "0X1" with result 1. Callers who need the original must keep a copy.
TEST(TextHelpers, CheckHexNormalisesInPlace) {
    struct Case { const char *in; int result; const char *after; };
    for (Case c : {Case{"0x1f", 0, "1F"}, Case{"0X1F", 0, "1F"}, Case{"abcdef", 0, "ABCDEF"},
                   Case{"0x", 1, ""}, Case{"1G", 1, "1G"}, Case{"", 1, ""},
                   Case{"0", 0, "0"}, Case{"00x1", 1, "00X1"}, Case{"x1", 1, "X1"},
                   Case{"0x0x1", 1, "0X1"}, Case{" 1F", 1, " 1F"}}) {
        // A writable copy, because the helper edits its argument and the table holds literals.
        std::string buf(c.in);
        EXPECT_EQ(wZEBCheckHex(buf.data()), c.result) << c.in;
        EXPECT_STREQ(buf.c_str(), c.after) << c.in;
    }
    EXPECT_EQ(wZEBCheckHex(nullptr), 1);
}

// Returns 0 when at least one character was replaced, and 1 when there was none to replace.
TEST(TextHelpers, ReplaceChar) {
    char text[] = "1 2";
    EXPECT_EQ(wZEBReplaceChar(text, ' ', '0'), 0);
    EXPECT_STREQ(text, "102");
    char twelve[] = "12";
    EXPECT_EQ(wZEBReplaceChar(twelve, ' ', '0'), 1);
    EXPECT_STREQ(twelve, "12");
    char many[] = "a.b.c.";
    EXPECT_EQ(wZEBReplaceChar(many, '.', '_'), 0);
    EXPECT_STREQ(many, "a_b_c_");
    EXPECT_EQ(wZEBReplaceChar(nullptr, ' ', '0'), 1);
}

// Only the space counts as blank; a tab or a newline makes the text non-blank.
TEST(TextHelpers, IsBlankCountsOnlySpaces) {
    EXPECT_EQ(wZEBIsBlank("   "), 1);
    EXPECT_EQ(wZEBIsBlank(""), 1);
    EXPECT_EQ(wZEBIsBlank("\t"), 0);
    EXPECT_EQ(wZEBIsBlank(" \n "), 0);
    EXPECT_EQ(wZEBIsBlank(" x "), 0);
    EXPECT_EQ(wZEBIsBlank(nullptr), 1);
}

}  // namespace
