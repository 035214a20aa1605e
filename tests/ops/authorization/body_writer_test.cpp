// The body writer hands the XML writer only the text from the last tag mark
// on; it must write exactly what the writer's calls on the whole buffer
// write, and refuse at the same call with the same result.
#include "ops/body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "xml/writer.h"

namespace {

// Runs one list of XML building steps into two buffers of equal size, through the XML writer's own
// calls and through a BodyWriter, and compares the texts after each step. The direct calls return
// a result per step, while the body calls leave theirs in the writer's status, which is compared
// once at the end. One test runs fixed lists at 200 buffer sizes, the other runs lists drawn from
// a seeded generator.
enum class Kind { Open, Close, Text, Base64Text, Base64Attribute };

struct Step {
    Kind kind;
    // Only Base64Attribute uses b, as the attribute's value with a as its name; for the other
    // kinds a is the element name or the text.
    std::string a, b = {};
};

ResultCode direct(const Step &s, char *buffer, int size) {
    switch (s.kind) {
    case Kind::Open: return wZEBXmlOpenElement(s.a.c_str(), buffer, size);
    case Kind::Close: return wZEBXmlCloseElement(s.a.c_str(), buffer, size);
    case Kind::Text: return wZEBXmlAppendText(s.a.c_str(), buffer, size);
    case Kind::Base64Text: return wZEBXmlAppendBase64Text(s.a.c_str(), buffer, size);
    case Kind::Base64Attribute: return wZEBXmlAddBase64Attribute(s.a.c_str(), s.b.c_str(), buffer, size);
    }
    return ZEB_FAILED;
}

void viaBody(const Step &s, BodyWriter &w) {
    switch (s.kind) {
    case Kind::Open: bodyOpen(w, s.a.c_str()); break;
    case Kind::Close: bodyClose(w, s.a.c_str()); break;
    case Kind::Text: bodyText(w, s.a.c_str()); break;
    case Kind::Base64Text: bodyBase64Text(w, s.a.c_str()); break;
    case Kind::Base64Attribute: bodyBase64Attribute(w, s.a.c_str(), s.b.c_str()); break;
    }
}

// Runs the steps both ways in buffers of size; the texts must agree after
// every step, and so must the first refusal.
void expectSame(const std::vector<Step> &steps, int size, const std::string &what) {
    // Eight '#' bytes follow the size that either writer is told about, so a write past the end
    // shows up as a changed mark.
    std::vector<char> plain(static_cast<size_t>(size) + 8, '#'), body(plain);
    wZEBXmlClearBuffer(plain.data(), size);
    BodyWriter w = bodyWriter(body.data(), size);
    ResultCode first = ZEB_SUCCESS;
    // The refused step still has its texts compared, because the result is tested only at the head
    // of the next round. Later steps run on neither side.
    for (size_t i = 0; i < steps.size() && first == ZEB_SUCCESS; ++i) {
        first = direct(steps[i], plain.data(), size);
        viaBody(steps[i], w);
        ASSERT_STREQ(plain.data(), body.data()) << what << ", size " << size << ", step " << i;
    }
    // ZEB_INVALID_PARAMETER from a direct call has to appear as ZEB_NO_MEMORY in the body writer's
    // status; other results must be equal as they are.
    EXPECT_EQ(first == ZEB_INVALID_PARAMETER ? ZEB_NO_MEMORY : first, w.status) << what << ", size " << size;
    EXPECT_EQ(std::string(plain.begin() + size, plain.end()), std::string(8, '#'));
    EXPECT_EQ(std::string(body.begin() + size, body.end()), std::string(8, '#')) << what;
}

TEST(BodyWriter, WritesAndRefusesAsTheWriterOnTheWholeBuffer) {
    const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
        {"a request body",
         {{Kind::Open, "ReqLicGen"}, {Kind::Open, "AuthCode"}, {Kind::Base64Text, "AUTH-123"},
          {Kind::Close, "AuthCode"}, {Kind::Open, "LockInfo"}, {Kind::Open, "SrvLockCode"},
          {Kind::Base64Attribute, "LockCrit", "0x4"}, {Kind::Base64Text, "0x1f"},
          {Kind::Close, "SrvLockCode"}, {Kind::Close, "LockInfo"}, {Kind::Close, "ReqLicGen"}}},
        {"empty elements and attributes only",
         {{Kind::Open, "A"}, {Kind::Open, "B"}, {Kind::Close, "B"}, {Kind::Open, "C"},
          {Kind::Base64Attribute, "n", ""}, {Kind::Close, "C"}, {Kind::Close, "A"}}},
        {"raw XML text, as secrets come",
         {{Kind::Open, "SecretInfo"}, {Kind::Text, "<Secret>YQ==</Secret><Secret></Secret>"},
          {Kind::Close, "SecretInfo"}, {Kind::Open, "X"}, {Kind::Close, "X"}}},
        {"trailing spaces trimmed by the next call",
         {{Kind::Open, "A"}, {Kind::Text, "1   "}, {Kind::Open, "B"}, {Kind::Text, "   "},
          {Kind::Close, "B"}, {Kind::Text, " "}, {Kind::Close, "A"}}},
        {"text with marks, then a close", {{Kind::Open, "A"}, {Kind::Text, "x>y<z"}, {Kind::Close, "A"}}},
        {"a close before any open", {{Kind::Close, "A"}, {Kind::Open, "B"}, {Kind::Close, "B"}}},
    };
    // Growing the buffer one byte at a time puts the end of the room at each position in turn,
    // inside tags as well as between them.
    for (const auto &[what, steps] : cases)
        for (int size = 1; size <= 200; ++size) expectSame(steps, size, what);
}

// Random bodies of many elements, in a buffer that fits them and in buffers
// that refuse them somewhere along the way.
TEST(BodyWriter, RandomBodiesComeOutAsOnTheWholeBuffer) {
    std::mt19937 random(12);
    const std::string pieces[] = {"", " ", "a", "ab  ", "<b>", "x>y", "  <", "0x1f", std::string(40, 'q')};
    for (int round = 0; round < 200; ++round) {
        std::vector<Step> steps;
        std::vector<std::string> open;
        for (int i = 0; i < 60; ++i) {
            // The piece is drawn even for opens and closes, which ignore it, so each pass uses two
            // numbers. Adding or moving a draw changes the bodies that seed 12 gives.
            const std::string &piece = pieces[random() % (sizeof pieces / sizeof pieces[0])];
            switch (random() % 5) {
            case 0:
                open.push_back("E" + std::to_string(i));
                steps.push_back({Kind::Open, open.back(), ""});
                break;
            case 1:
                // With nothing open this pass adds no step, so a round can have fewer than 60
                // steps before the final closes.
                if (!open.empty()) {
                    steps.push_back({Kind::Close, open.back(), ""});
                    open.pop_back();
                }
                break;
            case 2: steps.push_back({Kind::Text, piece, ""}); break;
            case 3: steps.push_back({Kind::Base64Text, piece, ""}); break;
            case 4: steps.push_back({Kind::Base64Attribute, "n" + std::to_string(i), piece}); break;
            }
        }
        // Closes what is left from the innermost outwards: with E3 and then E7 open, E7 is closed
        // first.
        while (!open.empty()) {
            steps.push_back({Kind::Close, open.back(), ""});
            open.pop_back();
        }
        for (int size : {4096, 1 + static_cast<int>(random() % 1500)})
            expectSame(steps, size, "round " + std::to_string(round));
    }
}

}  // namespace
