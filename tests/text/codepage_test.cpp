/*
 * Checks the switch between the two narrow code pages, UTF-8 and Windows-1252, and the conversions
 * between narrow text and UTF-16 units that depend on it. The conversion tests set the page
 * directly and compare whole outputs, with attention to malformed input, surrogate pairs and
 * outputs that are too small. The environment tests run the selection in a child process and read
 * the answer from its exit code, because the choice is made once per process.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/convert.h"

namespace {

using Units = std::vector<uint16_t>;

// The selected page is state of the whole process, so each test puts UTF-8 back and a test that
// chose Windows-1252 cannot change the next one.
class CodePage : public ::testing::Test {
protected:
    void TearDown() override { zebSetCodePage(ZEB_CP_UTF8); }
};

// Converts text into an output of unitCount units and returns the units before the terminator; ok
// receives the function's own verdict.
Units narrowToWide(const std::string &text, int unitCount, bool *ok) {
    // Four spare units follow the space that the converter is told about. The non-zero filler
    // keeps unused units from passing for a terminator.
    Units out(static_cast<size_t>(unitCount) + 4, 0x5555);
    *ok = zebNarrowToWide(text.c_str(), out.data(), unitCount);
    Units got;
    // Stops at the first zero unit. Reaching index unitCount means that no terminator was written
    // within the stated size.
    for (size_t i = 0; out[i] != 0; ++i) {
        EXPECT_LT(i, static_cast<size_t>(unitCount)) << "not terminated in the output";
        got.push_back(out[i]);
    }
    return got;
}

TEST_F(CodePage, Utf8InputIsDecodedStrictly) {
    zebSetCodePage(ZEB_CP_UTF8);
    struct Case { const char *in; Units units; };
    // The number of U+FFFD units is part of the contract: a truncated but plausible start such as
    // E2 82 gives one, while ED A0 80 gives three because ED cannot be followed by A0.
    const Case cases[] = {
        {"A\xc3\xa9\xe2\x82\xac", {0x41, 0xE9, 0x20AC}},
        {"\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
        {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},          // U+10FFFF
        {"\x80", {0xFFFD}},
        {"\xc3", {0xFFFD}},
        {"\xe2\x82", {0xFFFD}},                          // one maximal subpart
        {"\xe2\x82" "A", {0xFFFD, 0x41}},
        {"\xc0\xaf", {0xFFFD, 0xFFFD}},                  // overlong
        {"\xe0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},      // surrogate
        {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xc3\xa9\xff", {0xE9, 0xFFFD}},
    };
    for (const Case &c : cases) {
        bool ok = false;
        EXPECT_EQ(narrowToWide(c.in, 16, &ok), c.units) << c.in;
        EXPECT_TRUE(ok) << c.in;
    }
}

// The terminator counts towards the size: "abc" needs 4 units, so a size of 3 leaves "ab" and
// reports false. What fits is kept in either page.
TEST_F(CodePage, NarrowToWideStopsWhenFull) {
    for (ZebCodePage cp : {ZEB_CP_UTF8, ZEB_CP_WINDOWS_1252}) {
        zebSetCodePage(cp);
        bool ok = true;
        EXPECT_EQ(narrowToWide("abc", 3, &ok), (Units{'a', 'b'}));
        EXPECT_FALSE(ok);
        EXPECT_EQ(narrowToWide("abc", 4, &ok), (Units{'a', 'b', 'c'}));
        EXPECT_TRUE(ok);
    }
    // A pair is never split.
    zebSetCodePage(ZEB_CP_UTF8);
    // The emoji takes two units, so with 'a' and the terminator 4 are needed. With 3, the high
    // surrogate alone would fit, but it is left out.
    bool ok = true;
    EXPECT_EQ(narrowToWide("a\xf0\x9f\x98\x80", 3, &ok), (Units{'a'}));
    EXPECT_FALSE(ok);
    // An absent input still leaves an empty, terminated string when there is an output to write
    // to.
    uint16_t unit = 7;
    EXPECT_FALSE(zebNarrowToWide(nullptr, &unit, 1));
    EXPECT_EQ(unit, 0);
    EXPECT_FALSE(zebNarrowToWide("a", nullptr, 4));
    EXPECT_FALSE(zebNarrowToWide("a", &unit, 0));
}

// A high surrogate followed by a low one becomes a single 4-byte sequence. A surrogate without its
// partner, or a pair in the wrong order, becomes one '?' per unit, and the conversion still
// returns true.
TEST_F(CodePage, WideToUtf8PairsSurrogates) {
    zebSetCodePage(ZEB_CP_UTF8);
    struct Case { Units units; const char *out; };
    const Case cases[] = {
        {{0x41, 0xE9, 0x20AC}, "A\xc3\xa9\xe2\x82\xac"},
        {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
        {{0xDE00, 0xD83D}, "??"},
        {{0xD83D, 0x41}, "?A"},
        {{0x41, 0xD83D}, "A?"},
        {{0xFFFD}, "\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        Units in = c.units;
        in.push_back(0);
        char out[16];
        EXPECT_TRUE(zebWideToNarrow(in.data(), out, sizeof out));
        EXPECT_STREQ(out, c.out);
    }
    const uint16_t pair[] = {0x41, 0xD83D, 0xDE00, 0};
    char out[5];
    EXPECT_FALSE(zebWideToNarrow(pair, out, 5));  // 1 + 4 bytes + terminator
    EXPECT_STREQ(out, "A");
    EXPECT_FALSE(zebWideToNarrow(nullptr, out, 5));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(zebWideToNarrow(pair, nullptr, 5));
}

// The environment is read once per process, so each case runs in a freshly
// started copy of this program.
class CodePageEnvironment : public ::testing::Test {
protected:
    // In this style the child runs the program again from its start instead of going on from a
    // fork, so it has not yet read the environment.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { ::unsetenv("ZEB_CODEPAGE"); }
};

// Runs in the child. Exits with 10 plus the chosen page, or with 1 when a second initialisation
// after the change gives another answer; the offset of 10 keeps a page value from being mistaken
// for that 1.
[[noreturn]] void exitWithChoice() {
    wZEBInitLocale();
    int first = zebCodePage();
    // Later changes of the environment do not count.
    ::setenv("ZEB_CODEPAGE", first == ZEB_CP_UTF8 ? "WINDOWS-1252" : "UTF-8", 1);
    std::exit(zebInitCodePage() == first ? 10 + first : 1);
}

TEST_F(CodePageEnvironment, SelectsWindows1252) {
    ::setenv("ZEB_CODEPAGE", "WINDOWS-1252", 1);
    EXPECT_EXIT(exitWithChoice(), ::testing::ExitedWithCode(10 + ZEB_CP_WINDOWS_1252), "");
    ::setenv("ZEB_CODEPAGE", "windows-1252", 1);
    EXPECT_EXIT(exitWithChoice(), ::testing::ExitedWithCode(10 + ZEB_CP_WINDOWS_1252), "");
}

TEST_F(CodePageEnvironment, DefaultsToUtf8) {
    ::unsetenv("ZEB_CODEPAGE");
    EXPECT_EXIT(exitWithChoice(), ::testing::ExitedWithCode(10 + ZEB_CP_UTF8), "");
    // Near misses count as unknown names: the number alone or a trailing space does not select
    // Windows-1252.
    for (const char *other : {"", "UTF-8", "1252", "WINDOWS-1252 ", "latin1"}) {
        ::setenv("ZEB_CODEPAGE", other, 1);
        EXPECT_EXIT(exitWithChoice(), ::testing::ExitedWithCode(10 + ZEB_CP_UTF8), "") << other;
    }
}

}  // namespace
