/*
 * Checks the writer, which builds XML by appending to a caller's buffer and keeps no state besides
 * the text in it. A start tag is left without its ">" so that attributes can follow, and the next
 * text, child or end tag completes it. The buffer must therefore be cleared before the first call
 * and stay terminated between calls. The tests describe calls as table rows, send them through one
 * dispatcher and compare the resulting text, with marker bytes behind the stated size to show a
 * write beyond it.
 */
#include "xml/writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "support/vectors.h"

namespace {

// The random test casts numbers from 0 to 5 to this type, so the values must stay consecutive from
// 0 and its divisor must follow any change in their number.
enum class Op { Open, Text, Base64Text, Attr, Base64Attr, Close };

// One writer call as data. Only the two attribute operations use b, as the value to the name in a;
// for the others a is the element name or the text.
struct Call {
    Op op;
    const char *a;
    const char *b = nullptr;
};

// Sends a call to its writer function. The result after the switch is reached only by an operation
// without a case, and no test accepts it, so a forgotten case shows as a failure.
ResultCode run(const Call &c, char *buffer, int size) {
    switch (c.op) {
    case Op::Open: return wZEBXmlOpenElement(c.a, buffer, size);
    case Op::Text: return wZEBXmlAppendText(c.a, buffer, size);
    case Op::Base64Text: return wZEBXmlAppendBase64Text(c.a, buffer, size);
    case Op::Attr: return wZEBXmlAddAttribute(c.a, c.b, buffer, size);
    case Op::Base64Attr: return wZEBXmlAddBase64Attribute(c.a, c.b, buffer, size);
    case Op::Close: return wZEBXmlCloseElement(c.a, buffer, size);
    }
    return ZEB_FAILED;
}

// Runs the calls on a fresh buffer; every call must succeed.
std::string build(const std::vector<Call> &calls, int size = 256) {
    // Starts from a buffer full of letters, so the result is right only if clearing really gives
    // the writer an empty, terminated text to append to.
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    wZEBXmlClearBuffer(buffer.data(), size);
    for (const Call &c : calls) EXPECT_EQ(ZEB_SUCCESS, run(c, buffer.data(), size));
    return std::string(buffer.data());
}

struct SequenceCase {
    const char *what;
    std::vector<Call> calls;
    const char *expected;
};

// The second of two opens completes the first tag and leaves its own pending, hence "<A><B". Even
// an empty text completes a tag. Base64 is taken of the characters and not of a number they spell:
// "0x4" becomes "MHg0". Open and close first remove trailing spaces, but no tabs, from what is
// already there, so spaces at the end of a text are lost.
TEST(XmlWriter, CallSequencesGiveTheirTexts) {
    const SequenceCase cases[] = {
        {"open close", {{Op::Open, "A"}, {Op::Close, "A"}}, "<A></A>"},
        {"base64 text", {{Op::Open, "A"}, {Op::Base64Text, "abc"}, {Op::Close, "A"}},
         "<A>YWJj</A>"},
        {"attribute only", {{Op::Open, "A"}, {Op::Attr, "n", "v"}, {Op::Close, "A"}},
         "<A n=\"v\"></A>"},
        {"attribute and text",
         {{Op::Open, "A"}, {Op::Attr, "n", "v"}, {Op::Text, "1"}, {Op::Close, "A"}},
         "<A n=\"v\">1</A>"},
        {"children",
         {{Op::Open, "A"}, {Op::Open, "B"}, {Op::Text, "1"}, {Op::Close, "B"},
          {Op::Open, "D"}, {Op::Close, "D"}, {Op::Close, "A"}},
         "<A><B>1</B><D></D></A>"},
        {"two opens in a row", {{Op::Open, "A"}, {Op::Open, "B"}}, "<A><B"},
        {"base64 of an empty value", {{Op::Open, "A"}, {Op::Base64Text, ""}, {Op::Close, "A"}},
         "<A></A>"},
        {"empty raw text", {{Op::Open, "A"}, {Op::Text, ""}}, "<A>"},
        {"base64 attributes",
         {{Op::Open, "A"}, {Op::Base64Attr, "n", "0x4"}, {Op::Base64Attr, "m", ""},
          {Op::Close, "A"}},
         "<A n=\"MHg0\" m=\"\"></A>"},
        {"nothing escaped", {{Op::Open, "A"}, {Op::Text, "a&<b>"}}, "<A>a&<b>"},
        {"wrong close name written as given", {{Op::Open, "A"}, {Op::Close, "B"}},
         "<A></B>"},
        {"trailing spaces trimmed on close",
         {{Op::Open, "A"}, {Op::Text, "1  "}, {Op::Close, "A"}}, "<A>1</A>"},
        {"only spaces are trimmed", {{Op::Open, "A"}, {Op::Text, "1\t"}, {Op::Close, "A"}},
         "<A>1\t</A>"},
        {"trailing spaces trimmed on open", {{Op::Open, "A"}, {Op::Text, " "}, {Op::Open, "B"}},
         "<A><B"},
        {"close without any tag", {{Op::Close, "A"}}, "</A>"},
    };
    for (const SequenceCase &c : cases) EXPECT_EQ(c.expected, build(c.calls)) << c.what;
}

// A request body of the protocol, built call by call, equals the reference.
TEST(XmlWriter, BuildsReferenceRequestBody) {
    std::string expected;
    const nlohmann::json vectors = loadVectors("bodies.json");
    // The case is chosen by the beginning of its description, since rfind from position 0 can only
    // match there. If several began this way, the last would be used.
    for (const auto &c : vectors["cases"])
        if (c["what"].get<std::string>().rfind("ReqLicGen, numeric layout", 0) == 0)
            expected = c["body"].get<std::string>();
    // Without a matching case the reference would be empty, and the comparison would only show a
    // confusing difference.
    ASSERT_FALSE(expected.empty());
    // The body has about 290 characters, more than the default buffer of build() holds, so a
    // larger size is given.
    std::string body = build({{Op::Open, "ReqLicGen"},
                              {Op::Open, "AuthCode"}, {Op::Base64Text, "AUTH-123"}, {Op::Close, "AuthCode"},
                              {Op::Open, "LockInfo"},
                              {Op::Open, "SrvLockCode"}, {Op::Base64Attr, "LockCrit", "0x4"},
                              {Op::Base64Text, "0x1f"}, {Op::Close, "SrvLockCode"},
                              {Op::Open, "ClLockCode"}, {Op::Base64Attr, "LockCrit", "0x10"},
                              {Op::Base64Text, "0xdeadbeef"}, {Op::Close, "ClLockCode"},
                              {Op::Open, "SiteLicInfo"}, {Op::Base64Text, "site-1"}, {Op::Close, "SiteLicInfo"},
                              {Op::Close, "LockInfo"},
                              {Op::Open, "LogComment"}, {Op::Base64Text, "first order"}, {Op::Close, "LogComment"},
                              {Op::Open, "CusRef"}, {Op::Base64Text, "cust-9"}, {Op::Close, "CusRef"},
                              {Op::Close, "ReqLicGen"}},
                             1024);
    EXPECT_EQ(expected, body);
}

// One call on a prepared text, with the text expected when there is room and the one expected when
// a byte is lacking. The two spaces of "<A  " are gone in both.
struct RoomCase {
    const char *before;
    Call call;
    const char *after;
    const char *refused;  // the text after a refusal (trimming stays done)
};

// Each append is made when it leaves exactly one byte for the terminator,
// and refused with one byte less, leaving the text as it was.
TEST(XmlWriter, RoomRuleLeavesExactlyTheTerminator) {
    const RoomCase cases[] = {
        {"<A", {Op::Close, "A"}, "<A></A>", "<A"},
        {"", {Op::Open, "A"}, "<A", ""},
        {"<A", {Op::Open, "B"}, "<A><B", "<A"},
        {"<A  ", {Op::Open, "B"}, "<A><B", "<A"},
        {"<A>x  ", {Op::Close, "A"}, "<A>x</A>", "<A>x"},
        {"<A", {Op::Text, "abcdef"}, "<A>abcdef", "<A"},
        {"<A", {Op::Base64Text, "abc"}, "<A>YWJj", "<A"},
        {"<A", {Op::Attr, "n", "v"}, "<A n=\"v\"", "<A"},
        {"<A", {Op::Base64Attr, "n", "abc"}, "<A n=\"YWJj\"", "<A"},
    };
    for (const RoomCase &c : cases) {
        // The ">" of a pending tag counts towards the room. Closing "<A" gives "<A></A>", 7
        // characters, so size 8 is enough and size 7 is not; the refusal must not leave the ">"
        // behind either.
        const int exact = static_cast<int>(std::strlen(c.after)) + 1;
        for (int size : {exact, exact - 1}) {
            std::vector<char> buffer(static_cast<size_t>(exact) + 8, '#');
            wZEBXmlClearBuffer(buffer.data(), size);
            // Copies no terminator; the zeros from clearing serve as one. This needs each starting
            // text to be shorter than the smaller size: "<A  " has 4 characters and is tried with
            // size 5.
            std::memcpy(buffer.data(), c.before, std::strlen(c.before));
            ResultCode rc = run(c.call, buffer.data(), size);
            if (size == exact) {
                EXPECT_EQ(ZEB_SUCCESS, rc) << c.after;
                EXPECT_STREQ(c.after, buffer.data());
            } else {
                EXPECT_EQ(ZEB_BUFFER_TOO_SMALL, rc) << c.after;
                EXPECT_STREQ(c.refused, buffer.data());
            }
            for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i)
                ASSERT_EQ('#', buffer[i]) << "written beyond size for " << c.after;
        }
    }
}

TEST(XmlWriter, CloseOfPendingTagInSizeEightAndSeven) {
    char buffer[8];
    wZEBXmlClearBuffer(buffer, 8);
    std::memcpy(buffer, "<A", 2);
    EXPECT_EQ(ZEB_SUCCESS, wZEBXmlCloseElement("A", buffer, 8));
    EXPECT_STREQ("<A></A>", buffer);

    wZEBXmlClearBuffer(buffer, 8);
    std::memcpy(buffer, "<A", 2);
    // The array really has 8 bytes, but the writer must go by the size it is told.
    EXPECT_EQ(ZEB_BUFFER_TOO_SMALL, wZEBXmlCloseElement("A", buffer, 7));
    EXPECT_STREQ("<A", buffer);
}

TEST(XmlWriter, InvalidArgumentsLeaveTheBufferUnchanged) {
    char buffer[16];
    // Puts back a pending tag, the state in which each kind of call could succeed, so that a
    // refusal can only come from the argument under test.
    auto reset = [&] {
        wZEBXmlClearBuffer(buffer, sizeof buffer);
        std::memcpy(buffer, "<A", 2);
    };
    // An empty name is refused like a null one. Empty texts and values are missing here because
    // they are valid.
    const std::vector<Call> refusedCalls = {
        {Op::Open, nullptr}, {Op::Open, ""},       {Op::Close, nullptr},
        {Op::Close, ""},     {Op::Text, nullptr},  {Op::Base64Text, nullptr},
        {Op::Attr, nullptr, "v"}, {Op::Attr, "", "v"}, {Op::Attr, "n", nullptr},
        {Op::Base64Attr, nullptr, "v"}, {Op::Base64Attr, "", "v"}, {Op::Base64Attr, "n", nullptr},
    };
    for (const Call &c : refusedCalls) {
        reset();
        EXPECT_EQ(ZEB_INVALID_PARAMETER, run(c, buffer, sizeof buffer));
        EXPECT_STREQ("<A", buffer);
    }
    const std::vector<Call> goodCalls = {{Op::Open, "B"}, {Op::Close, "A"}, {Op::Text, "t"},
                                         {Op::Base64Text, "t"}, {Op::Attr, "n", "v"},
                                         {Op::Base64Attr, "n", "v"}};
    for (const Call &c : goodCalls) {
        for (int size : {0, -1}) {
            reset();
            EXPECT_EQ(ZEB_INVALID_PARAMETER, run(c, buffer, size));
            EXPECT_STREQ("<A", buffer);
        }
        EXPECT_EQ(ZEB_INVALID_PARAMETER, run(c, nullptr, 16));
        // A text not terminated within the size is no writer state.
        std::memset(buffer, 'a', sizeof buffer);
        // The first 8 bytes hold no zero, so the writer finds no end to append at and must refuse
        // without searching on.
        EXPECT_EQ(ZEB_INVALID_PARAMETER, run(c, buffer, 8));
        for (char ch : buffer) EXPECT_EQ('a', ch);
    }
}

TEST(XmlWriter, ClearBufferZeroesExactlyTheSize) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    wZEBXmlClearBuffer(buffer, 5);
    // The explicit length is needed for the comparison, as a string made from the pointer alone
    // would end at the first zero.
    EXPECT_EQ(std::string(5, '\0') + "xxx", std::string(buffer, 8));
    // A size of zero or less and a null buffer are accepted and do nothing.
    wZEBXmlClearBuffer(buffer, 0);
    wZEBXmlClearBuffer(buffer, -3);
    wZEBXmlClearBuffer(nullptr, 8);
    EXPECT_EQ(std::string(5, '\0') + "xxx", std::string(buffer, 8));
}

TEST(XmlWriter, FailedBase64CopyAppendsNothing) {
    char buffer[32];
    for (int which = 0; which < 2; ++which) {
        wZEBXmlClearBuffer(buffer, sizeof buffer);
        ASSERT_EQ(ZEB_SUCCESS, wZEBXmlOpenElement("A", buffer, sizeof buffer));
        // Set only after the open, so that the first allocation to fail is the one for the encoded
        // copy.
        zebAllocFailAt(1);
        ResultCode rc = which == 0 ? wZEBXmlAppendBase64Text("abc", buffer, sizeof buffer)
                                   : wZEBXmlAddBase64Attribute("n", "abc", buffer, sizeof buffer);
        zebAllocFailAt(0);
        // The writer reports the failed copy as an invalid parameter, unlike the reader, which has
        // a result of its own for lack of memory. The pending tag must not have been completed
        // either.
        EXPECT_EQ(ZEB_INVALID_PARAMETER, rc);
        EXPECT_STREQ("<A", buffer);
    }
}

// Random call sequences on random sizes: the text always stays terminated
// within the size and nothing beyond it is touched.
TEST(XmlWriter, RandomSequencesNeverWriteBeyondSize) {
    // The fixed seed gives the same sequences in each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char *names[] = {"A", "Element", "", "x y", "LongerElementName"};
    const char *values[] = {"", "1", "  ", "value with spaces   ", "<>&\"", "ab\tc "};
    for (int round = 0; round < 2000; ++round) {
        const int size = static_cast<int>(rng() % 40);
        // Sizes run from 0 to 39, often too small for the twelve calls. The 16 extra bytes are the
        // guard and also keep the pointer valid at size 0.
        std::vector<char> buffer(static_cast<size_t>(size) + 16, '#');
        wZEBXmlClearBuffer(buffer.data(), size);
        for (int step = 0; step < 12; ++step) {
            Call c{static_cast<Op>(rng() % 6), names[rng() % 5], values[rng() % 6]};
            // Text operations take their text from the values, not the names, so that spaces, tabs
            // and markup characters get into the buffer.
            if (c.op == Op::Text || c.op == Op::Base64Text) c.a = values[rng() % 6];
            ResultCode rc = run(c, buffer.data(), size);
            ASSERT_TRUE(rc == ZEB_SUCCESS || rc == ZEB_BUFFER_TOO_SMALL ||
                        rc == ZEB_INVALID_PARAMETER);
            // With size 0 there is no byte that could hold a terminator, so only the guard bytes
            // can be checked.
            if (size > 0) {
                ASSERT_LT(::strnlen(buffer.data(), static_cast<size_t>(size)),
                          static_cast<size_t>(size));
            }
        }
        for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i) ASSERT_EQ('#', buffer[i]);
    }
}

}  // namespace
