// The body's elements that a response check leaves in the session's room:
// whenever the operation's parser takes them instead of reading the body
// again, they are exactly what reading it again gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/envelope.h"
#include "net/room.h"
#include "ops/response.h"
#include "support/peer/peer.h"
#include "xml/reader.h"

namespace {

// Checks scripted response messages in a session room, then parses the body once with that room
// and once without it, and requires equal results. The check fills the context's respData and says
// through the ready flag whether the body's elements were kept; the parser, given the room, may
// then hand out those elements. Both tests prepare the context before the check. The calls on one
// room share its state, so their order matters: a parse of another text leaves the kept elements
// unready.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Room {
    ZebSessionRoom *room = nullptr;
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    Room() { EXPECT_EQ(zebNewSessionRoom(&room, kKey), ZEB_SUCCESS); }
    ~Room() { zebFreeSessionRoom(room); }
};

// Flattens an element to name, attribute count, attributes and text, so an ErrorCode without
// attributes and with text 0 gives "ErrorCode|0|0". At most ten attributes are read, but the count
// is written as it stands.
std::string entryText(const XmlElement &e) {
    std::string text = std::string(e.name) + "|" + std::to_string(e.attributeCount);
    for (int i = 0; i < e.attributeCount && i < 10; ++i) text += "|" + std::string(e.attributes[i]);
    return text + "|" + e.text;
}

// Comparing strings makes two lists equal by content, wherever their entries are stored.
std::vector<std::string> entries(const ZebBodyList &list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.count; ++i) texts.push_back(entryText(list.entries[i]));
    return texts;
}

struct BodyCase {
    const char *what;
    std::string message;
    bool kept;  // the check leaves the body's elements ready
};

// A null key gives the message with a plain body instead of an encrypted one.
std::string answer(const std::string &data, const unsigned char *key = kKey) {
    return ScriptedPeer::message(11, "3.1.1.0", "SID-42", 3, data, key);
}

// The root and ErrorCode are entries too, so the list has count + 2 of them: many(39) gives 41.
std::string many(int count) {
    std::string body = "<RespLicGen><ErrorCode>0</ErrorCode>";
    for (int i = 0; i < count; ++i)
        body += "<License TmplName=\"t" + std::to_string(i) + "\">TElD" + std::to_string(i) + "</License>";
    return body + "</RespLicGen>";
}

}  // namespace

TEST(BodyElements, AreThoseOfTheBodyReadAgain) {
    const std::string body = "<RespLicCount><ErrorCode>0</ErrorCode></RespLicCount>";
    const BodyCase cases[] = {
        {"an encrypted body", answer(body), true},
        {"a plain body", answer(body, nullptr), true},
        {"white space around the body", answer(" \r\n\t" + body + "\n \r\n"), true},
        {"an empty root", answer("<R/>"), true},
        {"texts with references, new lines and a section",
         answer("<R><a x=\"1&amp;2\" y=\"a\tb\">t&lt;u</a><b>\nv</b><c/>tail<d><![CDATA[<x>]]></d></R>"), true},
        {"text after an empty element goes to it", answer("<R><a/>after<b></b></R>"), true},
        {"UTF-8 text", answer("<R><a>\xc3\xa9t\xc3\xa9</a></R>"), true},
        {"41 entries", answer(many(39)), true},
        {"two roots", answer(body + body), false},
        {"text after the root", answer(body + "x"), false},
        {"text before the root", answer("x" + body), false},
        {"a comment before the root", answer("<!--c-->" + body), false},
        {"a declaration before the message",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + answer("<R><a>\xe9</a></R>", nullptr), false},
        {"text only", answer("abc"), false},
    };
    for (const auto &c : cases) {
        Room room;
        ExchangeContext *context = &room.room->context;
        // Clearing has to come first, since it wipes the whole context, including the operation
        // code and key set below.
        std::memset(context, 0, sizeof *context);
        context->opCode = OPC_OPEN_SESSION;  // plain answers are taken too
        std::memcpy(context->sessionKey, kKey, sizeof kKey);
        std::vector<char> message(ZEB_MAX_MESSAGE + 1, '\0');
        // Strictly less, so that at least one zero byte is left after the copy to end the text.
        ASSERT_LT(c.message.size(), message.size()) << c.what;
        std::memcpy(message.data(), c.message.data(), c.message.size());
        // Bodies that are not kept must pass the check as well; only the ready flag tells the two
        // groups apart.
        ASSERT_EQ(zebCheckResponseIn(context, message.data(), room.room), ZEB_SUCCESS) << c.what;
        const ZebParseRoom parseRoom = zebParseRoomOf(room.room);
        ASSERT_NE(parseRoom.parsed, nullptr);
        EXPECT_EQ(parseRoom.parsed->ready, c.kept) << c.what;
        const int length = static_cast<int>(std::strlen(context->respData));

        // Taken when kept, and equal to a reading of the body alone.
        for (int capacity : {1, 2, 3, 40, 41, 44, 54}) {
            for (int maxChars : {10960, length}) {
                ZebBodyList again;
                const ResultCode rcAgain =
                    zebParseBody(nullptr, context->respData, maxChars, capacity, &again);
                ZebBodyList taken;
                const ResultCode rcTaken =
                    zebParseBody(&parseRoom, context->respData, maxChars, capacity, &taken);
                ASSERT_EQ(rcTaken, rcAgain) << c.what << ", capacity " << capacity;
                if (rcAgain != ZEB_SUCCESS) continue;
                EXPECT_EQ(entries(taken), entries(again)) << c.what << ", capacity " << capacity;
                if (c.kept) {
                    // Equal addresses prove that the kept elements themselves were handed out; a
                    // second reading with the same content would pass the comparison above.
                    EXPECT_EQ(taken.entries, parseRoom.parsed->entries) << c.what;
                }
            }
        }
        // Another text, or the text cut short, is read into the room's list,
        // which leaves the kept elements unready.
        const std::string other(context->respData);
        // With 10960 the characters are the same as in respData but lie in another string, and
        // that alone must keep the ready elements from being used. With length - 1 the last
        // character is left out.
        for (int maxChars : {10960, length - 1}) {
            ZebBodyList again;
            const ResultCode rcAgain = zebParseBody(nullptr, other.c_str(), maxChars, 44, &again);
            ZebBodyList read;
            const ResultCode rcRead = zebParseBody(&parseRoom, other.c_str(), maxChars, 44, &read);
            ASSERT_EQ(rcRead, rcAgain) << c.what;
            if (rcAgain == ZEB_SUCCESS) {
                EXPECT_EQ(read.entries, parseRoom.list) << c.what;
                EXPECT_EQ(entries(read), entries(again)) << c.what;
            }
            EXPECT_FALSE(parseRoom.parsed->ready) << c.what;
        }
        // The kept elements are unready by now, so respData has to be read afresh and still give
        // the full list.
        ZebBodyList afterwards;
        ZebBodyList again;
        ASSERT_EQ(zebParseBody(&parseRoom, context->respData, 10960, 44, &afterwards),
                  zebParseBody(nullptr, context->respData, 10960, 44, &again)) << c.what;
        EXPECT_EQ(entries(afterwards), entries(again)) << c.what;
    }
}

TEST(BodyElements, AFailedCheckLeavesNoneReady) {
    const std::string body = "<RespLicCount><ErrorCode>0</ErrorCode></RespLicCount>";
    std::string changed = answer(body, nullptr);
    // The search finds the '=' that ends the check value, and one less is the character before it.
    const size_t at = changed.find("=</Check>") - 1;
    // An 'A' becomes 'B' and anything else becomes 'A', so the value differs while the message
    // keeps its length.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    // One room serves both messages, the good one first, so the failed check meets a flag that the
    // first one set and has to clear it.
    Room room;
    ExchangeContext *context = &room.room->context;
    std::memset(context, 0, sizeof *context);
    context->opCode = OPC_OPEN_SESSION;
    std::memcpy(context->sessionKey, kKey, sizeof kKey);
    for (const std::string &text : {answer(body, nullptr), changed}) {
        std::vector<char> message(ZEB_MAX_MESSAGE + 1, '\0');
        std::memcpy(message.data(), text.data(), text.size());
        const ResultCode rc = zebCheckResponseIn(context, message.data(), room.room);
        EXPECT_EQ(rc, text == changed ? ZEB_FAILED : ZEB_SUCCESS);
        EXPECT_EQ(zebParseRoomOf(room.room).parsed->ready, rc == ZEB_SUCCESS);
    }
    // The test in the loop only ties the flag to the result; this one demands that it is off at
    // the end, whatever the result was.
    EXPECT_FALSE(zebParseRoomOf(room.room).parsed->ready);
}
