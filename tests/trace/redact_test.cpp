/*
 * Checks the filter that replaces the contents of Hash and Salt2 elements with "(redacted)" and
 * copies everything else. Its helper uses the filter in two passes, one to measure and one to
 * write, and requires both to agree on the length.
 */
#include "trace/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string redacted(const std::string &text) {
    // Without an output the filter only returns the length it would write, terminator not counted.
    std::string out(zebRedactSecrets(text.data(), text.size(), nullptr), '\0');
    // One byte more than that length, for the terminator; the filler shows whether it was written.
    std::string buffer(out.size() + 1, 'x');
    EXPECT_EQ(zebRedactSecrets(text.data(), text.size(), buffer.data()), out.size());
    EXPECT_EQ(buffer[out.size()], '\0');
    return buffer.substr(0, out.size());
}

TEST(Redact, SecretContentsGoOthersStay) {
    // Element names must match in full, so HashX and Salt22 stay. Without an end tag everything to
    // the end is replaced, while an unfinished start tag has no contents yet and is copied.
    struct Case {
        const char *text, *expected;
    } cases[] = {
        {"", ""},
        {"<A>x</A>", "<A>x</A>"},
        {"<Hash>proof</Hash>", "<Hash>(redacted)</Hash>"},
        {"<Salt2>s2</Salt2><Salt1>s1</Salt1>", "<Salt2>(redacted)</Salt2><Salt1>s1</Salt1>"},
        {"<Salt1>a</Salt1><Hash>b</Hash><Salt2>c</Salt2><Hash>d</Hash>",
         "<Salt1>a</Salt1><Hash>(redacted)</Hash><Salt2>(redacted)</Salt2><Hash>(redacted)</Hash>"},
        {"<HashX>y</HashX><Salt22>z</Salt22>", "<HashX>y</HashX><Salt22>z</Salt22>"},
        {"<Hash/><Hash a=\"1\">p</Hash>", "<Hash/><Hash a=\"1\">(redacted)</Hash>"},
        {"<Hash></Hash>", "<Hash>(redacted)</Hash>"},
        {"<Hash>no end tag", "<Hash>(redacted)"},
        {"<Hash", "<Hash"},
        {"a<Hash x", "a<Hash x"},
    };
    for (const Case &c : cases) EXPECT_EQ(redacted(c.text), c.expected) << c.text;
}

// The text is passed by length and need not be terminated: 5 bytes end in the middle of the first
// element.
TEST(Redact, ReadsOnlyTheGivenLength) {
    const std::string text = "<A>xy</A><Hash>p</Hash>";
    char out[64];
    EXPECT_EQ(zebRedactSecrets(text.data(), 5, out), 5u);
    EXPECT_STREQ(out, "<A>xy");
}

}  // namespace
