/*
 * Checks that an injected allocation failure hits one chosen call, and that the bounded text
 * helpers stay inside a small buffer and keep it terminated.
 */
#include "platform/alloc.h"
#include "platform/strings.h"

#include <gtest/gtest.h>

TEST(Alloc, FailsOnlyTheNthCall) {
    // zebMalloc and zebCalloc share one count, so call 2 is the zebCalloc.
    zebAllocFailAt(2);
    void *a = zebMalloc(8);
    void *b = zebCalloc(1, 8);
    void *c = zebMalloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    zebFree(a);
    zebFree(c);
    zebAllocFailAt(0);
    EXPECT_EQ(zebAllocCount(), 0);
}

TEST(BoundedText, CopyCutsAndTerminates) {
    char out[4];
    EXPECT_EQ(zebCopyText(out, sizeof out, "abcdef"), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(zebCopyText(out, sizeof out, "abcdef", 2), 2u);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(zebCopyText(out, sizeof out, nullptr), 0u);
    EXPECT_STREQ(out, "");
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(zebCopyText(out, sizeof out, unterminated, 3), 3u);
    EXPECT_STREQ(out, "xyz");
}

TEST(BoundedText, AppendOnlyWhenAllFits) {
    char out[6] = "ab";
    EXPECT_TRUE(zebAppendText(out, sizeof out, "cde"));
    EXPECT_STREQ(out, "abcde");
    // "abcde" and its terminator already fill all 6 bytes, so the text stays as it was.
    EXPECT_FALSE(zebAppendText(out, sizeof out, "f"));
    EXPECT_STREQ(out, "abcde");
}
