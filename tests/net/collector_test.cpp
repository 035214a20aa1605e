// The response collector fed plain bytes: appending, the cut at a zero
// byte, the bound of a message and the end tag, with no socket in sight.
#include "net/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Fed {
    std::vector<ZebCollected> states;
    std::vector<size_t> used;
    std::string text;
    size_t received;
};

// Feeds the pieces in order, as long as the message stays open.
Fed feed(const std::vector<std::string> &pieces) {
    std::vector<char> buffer(ZEB_MAX_MESSAGE + 1, '#');
    ZebCollector collector;
    zebCollectorStart(&collector, buffer.data());
    Fed fed;
    for (const std::string &piece : pieces) {
        size_t used = 12345;
        fed.states.push_back(zebCollectorFeed(&collector, piece.data(), piece.size(), &used));
        fed.used.push_back(used);
        if (fed.states.back() != ZebCollected::Open) break;
    }
    EXPECT_EQ(collector.length, std::string(collector.text).size());
    fed.text = collector.text;
    fed.received = collector.received;
    return fed;
}

using S = std::vector<ZebCollected>;
constexpr ZebCollected kOpen = ZebCollected::Open;
constexpr ZebCollected kComplete = ZebCollected::Complete;
constexpr ZebCollected kTooLong = ZebCollected::TooLong;

TEST(Collector, CompletesAtTheEndTagInWhateverPiecesItComes) {
    const std::string message = "<Message><Body>b</Body></Message>";
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        S states;
        std::vector<size_t> used;
    } cases[] = {
        {"one piece", {message}, {kComplete}, {message.size()}},
        {"byte by byte of the tag", {"<Message></Mes", "s", "age", ">"},
         {kOpen, kOpen, kOpen, kComplete}, {14, 1, 3, 1}},
        {"the tag cut after its first byte", {"<Message><", "/Message>"}, {kOpen, kComplete},
         {10, 9}},
        {"the next message behind it", {message + "<Message>next"}, {kComplete},
         {message.size()}},
        {"an empty piece", {"", message}, {kOpen, kComplete}, {0, message.size()}},
        {"no end tag", {"<Message>", "<Body>"}, {kOpen, kOpen}, {9, 6}},
        {"an end tag of another element", {"</Messages>"}, {kOpen}, {11}},
    };
    for (const Case &c : cases) {
        Fed fed = feed(c.pieces);
        EXPECT_EQ(fed.states, c.states) << c.what;
        EXPECT_EQ(fed.used, c.used) << c.what;
        // The text is the pieces up to and with the end tag.
        std::string all;
        for (const std::string &piece : c.pieces) all += piece;
        const size_t tag = all.find("</Message>");
        EXPECT_EQ(fed.text, tag == std::string::npos ? all : all.substr(0, tag + 10)) << c.what;
    }
}

TEST(Collector, APieceIsTextUpToItsFirstZeroByte) {
    // The bytes after a zero byte are dropped, yet counted as received.
    const std::string first("<Message>a\0junk", 15);
    Fed fed = feed({first, "b</Message>"});
    EXPECT_EQ(fed.states, (S{kOpen, kComplete}));
    EXPECT_EQ(fed.text, "<Message>ab</Message>");
    EXPECT_EQ(fed.received, 15u + 11u);

    // An end tag behind a zero byte does not count.
    fed = feed({std::string("x\0</Message>", 12)});
    EXPECT_EQ(fed.states, (S{kOpen}));
    EXPECT_EQ(fed.text, "x");
}

TEST(Collector, AMessageIsBoundedToItsLargestSize) {
    const std::string filler(ZEB_MAX_MESSAGE - 10, 'f');
    // The end tag that just fits completes the message.
    Fed fed = feed({filler, "</Message>"});
    EXPECT_EQ(fed.states, (S{kOpen, kComplete}));
    EXPECT_EQ(fed.text.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));

    // One byte more and the tag no longer fits: too long, the text cut at
    // the bound and terminated.
    fed = feed({filler + "x", "</Message>"});
    EXPECT_EQ(fed.states, (S{kOpen, kTooLong}));
    EXPECT_EQ(fed.text, filler + "x</Message");

    // A single piece beyond the bound.
    fed = feed({std::string(ZEB_MAX_MESSAGE + 100, 'g')});
    EXPECT_EQ(fed.states, (S{kTooLong}));
    EXPECT_EQ(fed.text.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));

    // Bytes received count toward the bound even when a zero byte drops
    // them: a sender of zero-filled pieces cannot keep the message open.
    std::vector<std::string> zeros(ZEB_MAX_MESSAGE / 1000 + 1, std::string(1000, '\0'));
    fed = feed(zeros);
    EXPECT_EQ(fed.states.back(), kTooLong);
    EXPECT_EQ(fed.states.size(), static_cast<size_t>(ZEB_MAX_MESSAGE / 1000 + 1));
    EXPECT_EQ(fed.text, "");
}

TEST(Collector, StartingAgainForgetsTheMessageBefore) {
    std::vector<char> buffer(ZEB_MAX_MESSAGE + 1, '#');
    ZebCollector collector;
    zebCollectorStart(&collector, buffer.data());
    size_t used = 0;
    const std::string two = "<Message>1</Message><Message>2</Message>";
    ASSERT_EQ(zebCollectorFeed(&collector, two.data(), two.size(), &used), kComplete);
    EXPECT_STREQ(collector.text, "<Message>1</Message>");
    zebCollectorStart(&collector, collector.text);
    EXPECT_EQ(collector.length, 0u);
    EXPECT_EQ(collector.received, 0u);
    ASSERT_EQ(zebCollectorFeed(&collector, two.data() + used, two.size() - used, &used), kComplete);
    EXPECT_STREQ(collector.text, "<Message>2</Message>");
    EXPECT_EQ(collector.received, 20u);
}

}  // namespace
