/*
 * Checks the library's UTF-8 coder and the narrow to UTF-8 conversions built around it. The coder
 * works on single UTF-16 units, so a surrogate pair travels as two 3-byte sequences, and the
 * narrow side joins it again. The tests pin down which inputs count as a loss (-1), what text is
 * still delivered then, and that outputs stay terminated. The code page and the allocation failure
 * counter are shared by the whole process, so the tests that change them use a fixture that resets
 * both.
 */
#include "text/convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dwipapi32w.h"
#include "platform/alloc.h"
#include "platform/codepage.h"
#include "support/vectors.h"

namespace {

using Units = std::vector<uint16_t>;

// A terminated copy of text at the very end of a heap block of its own, so
// that ASan sees any read past the terminator.
struct TightText {
    // The block is exactly the text plus its terminator, with no spare byte that could hide an
    // overrun.
    explicit TightText(const std::string &text)
        : size(text.size() + 1), block(new char[size]) {
        std::memcpy(block.get(), text.c_str(), size);
    }
    const char *get() const { return block.get(); }
    // Must stay declared before block: members are initialised in declaration order, and block's
    // allocation uses size.
    size_t size;
    std::unique_ptr<char[]> block;
};

// The return code together with the output up to its first zero byte.
struct Converted {
    int result;
    std::string text;
};

// Converts from the current code page to UTF-8 with an output of outSize bytes, terminator
// included.
Converted toUtf8(const std::string &narrow, int outSize = 256) {
    TightText in(narrow);
    // A non-zero filler, so that a missing terminator shows.
    std::string out(static_cast<size_t>(outSize), '\x7f');
    int rc = wZEBAnsiToUtf8(in.get(), out.data(), outSize);
    // std::string keeps a zero of its own at index outSize. If the conversion wrote no terminator,
    // strlen would run up to that one and equal outSize, which fails here.
    EXPECT_LT(std::strlen(out.c_str()), static_cast<size_t>(outSize));
    return {rc, out.c_str()};
}

// The opposite direction, from the library's UTF-8 to the current code page, with the same check
// of the terminator.
Converted toAnsi(const std::string &utf8, int outSize = 256) {
    TightText in(utf8);
    std::string out(static_cast<size_t>(outSize), '\x7f');
    int rc = wZEBUtf8ToAnsi(in.get(), out.data(), outSize);
    EXPECT_LT(std::strlen(out.c_str()), static_cast<size_t>(outSize));
    return {rc, out.c_str()};
}

class Conversion : public ::testing::Test {
protected:
    // Also disarms a planned allocation failure, which would otherwise hit the next test if this
    // one ended early.
    void TearDown() override {
        zebSetCodePage(ZEB_CP_UTF8);
        zebAllocFailAt(0);
    }
};

// ---- the library's own UTF-8 coder ------------------------------------------

TEST(Utf8Coder, EncodeUnit) {
    // The values sit on both sides of the length limits: 0x7F takes one byte and 0x80 two, 2047
    // takes two and 2048 three. Surrogates are encoded like other units.
    struct Case { uint16_t unit; const char *hex; };
    for (Case c : {Case{0x00, "00"}, Case{0x41, "41"}, Case{0x7F, "7f"}, Case{0x80, "c280"},
                   Case{0xE9, "c3a9"}, Case{2047, "dfbf"}, Case{2048, "e0a080"},
                   Case{0x20AC, "e282ac"}, Case{0xD83D, "eda0bd"}, Case{0xDE00, "edb880"},
                   Case{0xFFFF, "efbfbf"}}) {
        // Four bytes hold the longest result, three bytes and a terminator.
        char out[4];
        std::memset(out, 0x55, sizeof out);
        int n = wZEBEncodeUtf8Char(c.unit, out, 4);
        std::string bytes = hexToBytes(c.hex);
        ASSERT_EQ(n, static_cast<int>(bytes.size())) << c.hex;
        EXPECT_EQ(bytesToHex(std::string(out, static_cast<size_t>(n))), c.hex);
        EXPECT_EQ(out[n], '\0') << "terminator after " << c.hex;
    }
    // An output below 4 bytes is refused outright, even though 'A' would need only 2, and nothing
    // is written to it.
    char small[3] = {'x', 'x', 'x'};
    EXPECT_EQ(wZEBEncodeUtf8Char(0x41, small, 3), -1);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(wZEBEncodeUtf8Char(0x41, nullptr, 4), -1);
}

// The result is the number of bytes consumed, -2 for a byte or sequence that cannot be decoded, or
// -1 for an absent argument. With C3 41 the low six bits of the second byte are taken unchecked: 3
// * 64 + 1 = 0xC1.
TEST(Utf8Coder, DecodeSequence) {
    struct Case { const char *hex; int result; uint16_t unit; };
    const Case cases[] = {
        {"41", 1, 0x41},         {"c3a9", 2, 0xE9},       {"dfbf", 2, 2047},
        {"e0a080", 3, 2048},     {"e282ac", 3, 0x20AC},   {"eda0bd", 3, 0xD83D},
        {"c1bf", 2, 0x7F},       // overlong forms are taken as they come
        {"c341", 2, 0xC1},       // following bytes are not checked for 10xxxxxx
        {"80", -2, 0},           {"bf", -2, 0},           {"f09f9880", -2, 0},
        {"f8", -2, 0},           {"ff", -2, 0},
        {"c3", -2, 0},           {"e282", -2, 0},         {"e2", -2, 0},  // cut by the end
    };
    for (const Case &c : cases) {
        // For sequences cut short, the tight block shows whether the decoder looks beyond the
        // terminator.
        TightText in(hexToBytes(c.hex));
        // The filler proves that a failed decode stores 0 and does not just leave the variable
        // alone.
        uint16_t unit = 0x5555;
        EXPECT_EQ(wZEBDecodeUtf8Char(&unit, in.get()), c.result) << c.hex;
        EXPECT_EQ(unit, c.unit) << c.hex;
    }
    // The terminator decodes as a character of its own, one byte long with value 0, so a caller
    // walking through text must test the unit for the end.
    uint16_t unit = 1;
    EXPECT_EQ(wZEBDecodeUtf8Char(&unit, ""), 1);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(wZEBDecodeUtf8Char(nullptr, "a"), -1);
    EXPECT_EQ(wZEBDecodeUtf8Char(&unit, nullptr), -1);
}

TEST(Utf8Coder, WideToUtf8CodesSurrogatesOneByOne) {
    const uint16_t units[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    char out[32];
    EXPECT_EQ(wZEBWideToUtf8(units, out, sizeof out), 0);
    EXPECT_EQ(bytesToHex(out), "41c3a9e282aceda0bdedb880");

    // Stops before the character that does not fit with the terminator.
    struct Case { int size; const char *hex; };
    // The characters take 1, 2 and 3 bytes. Size 3 still gives only "A", because the next
    // character would need 1 + 2 + 1 = 4; size 7 holds the first three with the terminator, but
    // the surrogates are missing, so it is a loss too.
    for (Case c : {Case{1, ""}, Case{2, "41"}, Case{3, "41"}, Case{4, "41c3a9"},
                   Case{6, "41c3a9"}, Case{7, "41c3a9e282ac"}}) {
        std::vector<char> small(static_cast<size_t>(c.size), 'x');
        EXPECT_EQ(wZEBWideToUtf8(units, small.data(), c.size), -1) << c.size;
        EXPECT_EQ(bytesToHex(small.data()), c.hex) << c.size;
    }
    EXPECT_EQ(wZEBWideToUtf8(nullptr, out, sizeof out), -1);
    EXPECT_EQ(wZEBWideToUtf8(units, nullptr, 8), -1);
    EXPECT_EQ(wZEBWideToUtf8(units, out, 0), -1);
}

// Invalid bytes do not stop the conversion. Each unbroken run of them becomes one '?', the rest is
// converted, and the result is -1 to report the loss.
TEST(Utf8Coder, Utf8ToWide) {
    struct Case { const char *hex; Units units; int result; };
    const Case cases[] = {
        {"", {}, 0},
        {"41c3a9e282ac", {0x41, 0xE9, 0x20AC}, 0},
        {"eda0bdedb880", {0xD83D, 0xDE00}, 0},      // a pair as two 3-byte sequences
        {"41808042", {0x41, '?', 0x42}, -1},        // one '?' for a run
        {"f09f9880", {'?'}, -1},                    // 4-byte sequences are invalid
        {"80418042", {'?', 0x41, '?', 0x42}, -1},
        {"41c3", {0x41, '?'}, -1},                  // cut by the terminator
        {"41e282", {0x41, '?'}, -1},
    };
    for (const Case &c : cases) {
        TightText in(hexToBytes(c.hex));
        Units out(16, 0x5555);
        EXPECT_EQ(wZEBUtf8ToWide(in.get(), out.data(), 16), c.result) << c.hex;
        // Compares the expected units first and the terminator after them separately, since units
        // beyond that keep the filler.
        Units got(out.begin(), out.begin() + static_cast<long>(c.units.size()));
        EXPECT_EQ(got, c.units) << c.hex;
        EXPECT_EQ(out[c.units.size()], 0) << c.hex;
    }
}

// Space for 3 units holds "ab" and the terminator. The unit after the stated size must keep its
// filler, and a size of 1 leaves just the terminator.
TEST(Utf8Coder, Utf8ToWideFullOutputIsALoss) {
    Units out(8, 0x5555);
    EXPECT_EQ(wZEBUtf8ToWide("abc", out.data(), 3), -1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0x5555);
    EXPECT_EQ(wZEBUtf8ToWide("abc", out.data(), 4), 0);
    EXPECT_EQ(wZEBUtf8ToWide("abc", out.data(), 1), -1);
    EXPECT_EQ(out[0], 0);
    // With size 0 there is not even space for a terminator, so the call can only fail.
    EXPECT_EQ(wZEBUtf8ToWide("abc", out.data(), 0), -1);
    EXPECT_EQ(wZEBUtf8ToWide(nullptr, out.data(), 4), -1);
    EXPECT_EQ(wZEBUtf8ToWide("abc", nullptr, 4), -1);
}

// ---- narrow <-> UTF-8 ---------------------------------------------------------

TEST_F(Conversion, Windows1252KnownAnswers) {
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    // Each case pairs one byte of the page with its UTF-8 form, and both directions must give
    // exactly the other.
    const nlohmann::json vectors = loadVectors("cp1252.json");
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto &c : vectors["cases"]) {
        std::string byte = hexToBytes(c["byte"]);
        std::string utf8 = hexToBytes(c["utf8_hex"]);
        SCOPED_TRACE(c["byte"].get<std::string>());
        Converted up = toUtf8(byte);
        EXPECT_EQ(up.result, 0);
        EXPECT_EQ(bytesToHex(up.text), bytesToHex(utf8));
        Converted down = toAnsi(utf8);
        EXPECT_EQ(down.result, 0);
        EXPECT_EQ(bytesToHex(down.text), bytesToHex(byte));
    }
    // The rest of the page is ISO-8859-1.
    for (int b = 1; b < 256; ++b) {
        // 0x80 to 0x9F is where Windows-1252 differs from ISO-8859-1, so byte value and code point
        // cannot be equated there. The loop starts at 1 because 0 would end the text.
        if (b >= 0x80 && b < 0xA0) continue;
        std::string byte(1, static_cast<char>(b));
        Converted up = toUtf8(byte);
        ASSERT_EQ(up.result, 0) << b;
        // Outside that range the byte value is the code point, so the single-unit encoder supplies
        // the expected text. It needs all 4 bytes of space.
        char expected[4];
        wZEBEncodeUtf8Char(static_cast<uint16_t>(b), expected, sizeof expected);
        EXPECT_EQ(up.text, expected) << b;
        EXPECT_EQ(toAnsi(up.text).text, byte) << b;
    }
    EXPECT_EQ(bytesToHex(toUtf8("\xe9").text), "c3a9");
    EXPECT_EQ(bytesToHex(toUtf8("\x80").text), "e282ac");
}

// A character that is well formed but absent from the page becomes '?' with result 0. This differs
// from malformed UTF-8, which also gives '?' but returns -1.
TEST_F(Conversion, Windows1252LacksACharacter) {
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    struct Case { const char *utf8Hex; const char *ansi; };
    for (Case c : {Case{"41e4b8ad42", "A?B"},     // U+4E2D, no best fit
                   Case{"c280", "?"},             // U+0080 is not in the page
                   Case{"eda0bdedb880", "?"},     // a pair is one character
                   Case{"eda0bd41", "?A"},        // a lone surrogate
                   Case{"c582", "?"}}) {          // U+0142, no look-alike 'l'
        Converted down = toAnsi(hexToBytes(c.utf8Hex));
        EXPECT_EQ(down.result, 0) << c.utf8Hex;
        EXPECT_EQ(down.text, c.ansi) << c.utf8Hex;
    }
}

TEST_F(Conversion, OutputFullKeepsWholeCharacters) {
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    // Each 0xE9 becomes two bytes. 64 of them need 128 plus the terminator, one more than there
    // is, so 63 characters or 126 bytes remain; 63 on their own fit in 127.
    Converted up = toUtf8(std::string(64, '\xe9'), 128);
    EXPECT_EQ(up.result, -1);
    EXPECT_EQ(up.text.size(), 126u);
    EXPECT_EQ(toUtf8(std::string(63, '\xe9'), 128).result, 0);

    // Three characters and the terminator fill the 4 bytes.
    Converted down = toAnsi("abcdef", 4);
    EXPECT_EQ(down.result, -1);
    EXPECT_EQ(down.text, "abc");

    zebSetCodePage(ZEB_CP_UTF8);
    // The second character would need 2 + 3 + 1 = 6 bytes, so only the first is kept and no part
    // of the second appears.
    Converted cut = toAnsi("\xc3\xa9\xe2\x82\xac", 4);  // 2 + 3 bytes into 4
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(bytesToHex(cut.text), "c3a9");
    // The pair is joined into one 4-byte character before its size is judged: 1 + 4 + 1 = 6 does
    // not fit, and the whole pair is dropped.
    Converted pair = toAnsi(hexToBytes("41eda0bdedb880"), 5);  // 1 + 4 bytes into 5
    EXPECT_EQ(pair.result, -1);
    EXPECT_EQ(pair.text, "A");
}

// Text with malformed parts is still delivered in either page, with '?' in their place, while -1
// tells the caller about the damage. A 4-byte sequence counts as malformed here, because the
// library's coder does not use that form.
TEST_F(Conversion, InvalidUtf8FromTheServer) {
    for (ZebCodePage cp : {ZEB_CP_UTF8, ZEB_CP_WINDOWS_1252}) {
        zebSetCodePage(cp);
        struct Case { const char *hex; const char *ansi; };
        for (Case c : {Case{"41808042", "A?B"}, Case{"f09f9880", "?"}, Case{"41c3", "A?"},
                       Case{"c3", "?"}, Case{"e282", "?"}}) {
            Converted down = toAnsi(hexToBytes(c.hex));
            EXPECT_EQ(down.result, -1) << c.hex;
            EXPECT_EQ(down.text, c.ansi) << c.hex;
        }
    }
}

// Caller text is decoded strictly and then encoded unit by unit. Malformed bytes are not reported
// in this direction: two stray bytes become two U+FFFD with result 0, whereas the same bytes
// coming from UTF-8 to narrow collapse into one '?' with -1.
TEST_F(Conversion, Utf8CallerTextTravelsThroughTheLibraryCoder) {
    zebSetCodePage(ZEB_CP_UTF8);
    struct Case { const char *narrowHex; const char *utf8Hex; };
    for (Case c : {Case{"41c3a9e282ac", "41c3a9e282ac"},
                   Case{"f09f9880", "eda0bdedb880"},       // outside the BMP: two 3-byte
                   Case{"41808042", "41efbfbdefbfbd42"},   // invalid: U+FFFD, not dropped
                   Case{"41c3", "41efbfbd"},
                   Case{"eda080", "efbfbdefbfbdefbfbd"},   // encoded surrogate is invalid
                   Case{"c0af", "efbfbdefbfbd"}}) {        // overlong
        Converted up = toUtf8(hexToBytes(c.narrowHex));
        EXPECT_EQ(up.result, 0) << c.narrowHex;
        EXPECT_EQ(bytesToHex(up.text), c.utf8Hex) << c.narrowHex;
    }
    // ... and comes back paired.
    Converted down = toAnsi(hexToBytes("eda0bdedb880"));
    EXPECT_EQ(down.result, 0);
    EXPECT_EQ(bytesToHex(down.text), "f09f9880");
    // A low surrogate without its partner is replaced, but does not count as malformed.
    Converted lone = toAnsi(hexToBytes("41edb88042"));
    EXPECT_EQ(lone.result, 0);
    EXPECT_EQ(lone.text, "A?B");
}

TEST_F(Conversion, EmptyAndAbsentArguments) {
    for (ZebCodePage cp : {ZEB_CP_UTF8, ZEB_CP_WINDOWS_1252}) {
        zebSetCodePage(cp);
        Converted empty = toUtf8("");
        EXPECT_EQ(empty.result, 0);
        EXPECT_EQ(empty.text, "");
        EXPECT_EQ(toAnsi("").result, 0);

        // The old contents show which failures empty the output: an absent input does, a size of 0
        // or less must leave the buffer untouched.
        char out[8] = "junk";
        EXPECT_EQ(wZEBAnsiToUtf8(nullptr, out, sizeof out), -1);
        EXPECT_STREQ(out, "");
        std::strcpy(out, "junk");
        EXPECT_EQ(wZEBUtf8ToAnsi(nullptr, out, sizeof out), -1);
        EXPECT_STREQ(out, "");
        std::strcpy(out, "junk");
        EXPECT_EQ(wZEBAnsiToUtf8("a", out, 0), -1);
        EXPECT_STREQ(out, "junk");
        EXPECT_EQ(wZEBUtf8ToAnsi("a", out, 0), -1);
        EXPECT_EQ(wZEBUtf8ToAnsi("a", out, -1), -1);
        EXPECT_STREQ(out, "junk");
        EXPECT_EQ(wZEBAnsiToUtf8("a", nullptr, 8), -1);
        EXPECT_EQ(wZEBUtf8ToAnsi("a", nullptr, 8), -1);
    }
}

// A failed allocation must not leave old text behind that a caller could take for a result.
TEST_F(Conversion, AllocationFailureLeavesAnEmptyOutput) {
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    char out[16] = "junk";
    // Makes the next allocation fail. It is armed again before each call that is meant to fail.
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBAnsiToUtf8("abc", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "junk");
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBUtf8ToAnsi("abc", out, sizeof out), -1);
    EXPECT_STREQ(out, "");

    std::strcpy(out, "junk");
    zebAllocFailAt(1);
    // The status form tells lack of memory apart from a loss, which the -1 of the plain form
    // cannot do.
    EXPECT_EQ(zebAnsiToUtf8Status("abc", out, sizeof out), ZEB_NO_MEMORY);
    EXPECT_STREQ(out, "");
    zebAllocFailAt(0);
    // A loss is not a failure of the status form; the output still holds
    // the whole characters that fit.
    EXPECT_EQ(zebAnsiToUtf8Status("\xe9\xe9\xe9", out, 6), ZEB_SUCCESS);
    // Two characters and the terminator take 5 of the 6 bytes; a third would need 7.
    EXPECT_EQ(bytesToHex(out), "c3a9c3a9");
    EXPECT_EQ(zebAnsiToUtf8Status("abc", out, sizeof out), ZEB_SUCCESS);
    EXPECT_STREQ(out, "abc");
    // An absent text counts as an empty one in the status form, while wZEBAnsiToUtf8 returns -1
    // for it.
    EXPECT_EQ(zebAnsiToUtf8Status(nullptr, out, sizeof out), ZEB_SUCCESS);
    EXPECT_STREQ(out, "");
}

// Setting the failure point to 0 also restarts the count, so each direction is measured on its
// own. A second allocation in either call would move the failure points that other tests rely on.
TEST_F(Conversion, OneTemporaryBufferPerCall) {
    zebAllocFailAt(0);
    char out[32];
    EXPECT_EQ(wZEBAnsiToUtf8("abc", out, sizeof out), 0);
    EXPECT_EQ(zebAllocCount(), 1);
    zebAllocFailAt(0);
    EXPECT_EQ(wZEBUtf8ToAnsi("abc", out, sizeof out), 0);
    EXPECT_EQ(zebAllocCount(), 1);
}

TEST(Locale, InitLeavesTheProcessLocaleAlone) {
    // Called with a null pointer, setlocale only reports the current locale. The result is copied
    // at once, since a later call may overwrite the string it points to.
    std::string before = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(wZEBInitLocale(), 0);
    EXPECT_EQ(wZEBInitLocale(), 0);
    char out[8];
    EXPECT_EQ(wZEBAnsiToUtf8("a", out, sizeof out), 0);
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
}

}  // namespace
