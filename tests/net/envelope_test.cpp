/*
 * Tests how request messages are formed and how response messages are opened and checked. The
 * helpers form and check run a case through the call that works on its own and then twice through
 * the one that uses a session's room, and demand the same result from both. Requests are compared
 * with reference vectors or decoded by the scripted peer, which also builds the responses. A plain
 * body is taken only in answer to the opening of a session; after that the body has to be
 * enciphered under the session key. Opening a body rewrites the message in place, so each run
 * needs a fresh buffer.
 */
#include "net/envelope.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "protect/base64.h"
#include "protect/cipher.h"
#include "net/room.h"
#include "net_support.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "support/peer/peer.h"
#include "support/vectors.h"
#include "support/alloc_failures.h"

namespace {

// A response message in the writable buffer the envelope expects.
struct MessageBuffer {
    // One byte more than the largest message and zeroed, so the text is terminated at full length
    // too.
    std::vector<char> bytes = std::vector<char>(ZEB_MAX_MESSAGE + 1, '\0');
    explicit MessageBuffer(const std::string &text) {
        EXPECT_LE(text.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));
        // The copy is clamped because the check above does not stop the constructor: a text that
        // is too long fails the test but neither overruns the buffer nor overwrites the last zero
        // byte.
        std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size() - 1));
    }
    char *data() { return bytes.data(); }
    // Reads up to the first zero byte, so bytes left behind a message that became shorter when its
    // body was opened are not compared.
    std::string text() const { return std::string(bytes.data()); }
};

// Builds the context a reference vector describes. makeContext supplies the starting values, and
// the vector then replaces the fields that show in the message, so the result can be compared
// character by character.
ContextPtr requestContext(const nlohmann::json &c) {
    ContextPtr ctx = makeContext(0);
    ctx->opCode = c["opCode"];
    ctx->seqNum = c["seqNum"];
    zebCopyText(ctx->sessionId, sizeof ctx->sessionId, std::string(c["sessionId"]).c_str());
    zebCopyText(ctx->lang, sizeof ctx->lang, std::string(c["lang"]).c_str());
    zebCopyText(ctx->reqData, sizeof ctx->reqData, std::string(c["reqData"]).c_str());
    // The key from makeContext is removed first, so a vector that names no key is not formed with
    // the test key by accident.
    std::memset(ctx->sessionKey, 0, sizeof ctx->sessionKey);
    if (c.contains("sessionKey_hex")) {
        std::string key = hexToBytes(c["sessionKey_hex"]);
        // Takes 16 bytes without looking at the length, so sessionKey_hex in a vector must hold at
        // least 32 hex digits.
        std::memcpy(ctx->sessionKey, key.data(), 16);
    }
    return ctx;
}

// A session's room keyed with the context's key, freed when it goes.
struct Room {
    ZebSessionRoom *room = nullptr;
    explicit Room(const ExchangeContext *ctx) {
        EXPECT_EQ(zebNewSessionRoom(&room, ctx->sessionKey), ZEB_SUCCESS);
    }
    ~Room() { zebFreeSessionRoom(room); }
};

// Forms with buffers of the former's own and with a session's room (its
// kept cipher context used twice): the same result and the same bytes.
std::string form(const ExchangeContext *ctx, ResultCode *rc, int size = ZEB_MAX_MESSAGE + 1) {
    // The 16 bytes behind the stated size are filled with 'Z' and must still hold it afterwards,
    // which catches a write past the size the call was given.
    std::vector<char> out(static_cast<size_t>(size) + 16, 'Z');  // guard bytes behind
    *rc = wZEBFormRequestMessage(ctx, out.data(), size);
    for (size_t i = static_cast<size_t>(size); i < out.size(); ++i) EXPECT_EQ(out[i], 'Z');
    // The search for the terminator is bounded by the size, so an output without one is not read
    // into the guard bytes.
    std::string formed(out.data(), zebStrnlen(out.data(), static_cast<size_t>(size)));
    // Without a context there is no key to make a room from, so only the first call is tried.
    if (ctx == nullptr) return formed;
    Room room(ctx);
    // The second round runs on the cipher context the first one used. State left behind by the
    // first would show as different bytes.
    for (int round = 0; round < 2; ++round) {
        std::vector<char> inRoom(static_cast<size_t>(size) + 16, 'Z');
        EXPECT_EQ(zebFormRequestIn(ctx, inRoom.data(), size, room.room), *rc);
        for (size_t i = static_cast<size_t>(size); i < inRoom.size(); ++i) EXPECT_EQ(inRoom[i], 'Z');
        EXPECT_EQ(std::string(inRoom.data(), zebStrnlen(inRoom.data(), static_cast<size_t>(size))),
                  formed);
    }
    return formed;
}

// The plain response of a context with the given OpCode, SeqNum 3 and body.
std::string plainAnswer(const std::string &data, int opCode = 11) {
    // The null key asks the peer for a body in plain text. Version, session id and SeqNum are
    // fixed, and tests elsewhere in the file look for these exact texts.
    return ScriptedPeer::message(opCode, "3.1.1.0", "SID-42", 3, data, nullptr);
}

// Replaces the first occurrence only. A text that is not found fails the test, since the case
// would otherwise run on the unchanged message and prove nothing.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The Text element of plainAnswer(data): Data and its right Check.
std::string plainText(const std::string &data) {
    const std::string answer = plainAnswer(data);
    // The 6 is the length of "<Body>", so the cut begins right behind the tag.
    const size_t begin = answer.find("<Body>") + 6;
    return answer.substr(begin, answer.find("</Body>") - begin);
}

// A context of the opening exchange, in which plain answers are taken.
ContextPtr openingContext() {
    ContextPtr ctx = makeContext(0);
    ctx->opCode = OPC_OPEN_SESSION;
    return ctx;
}

// Checks with buffers of the check's own and, on a copy of the context,
// with a session's room (kept cipher contexts and reader, used twice): both
// must come to the same result, fields and message.
ResultCode check(ExchangeContext *ctx, const std::string &message) {
    ContextPtr copy = zebNewExchangeContext();
    EXPECT_TRUE(copy);
    // The copy is taken before the first check, because that check overwrites the response fields
    // and the session id of the context it is given.
    std::memcpy(copy.get(), ctx, sizeof *ctx);
    MessageBuffer buffer(message);
    const ResultCode rc = wZEBCheckResponseMessage(ctx, buffer.data());
    Room room(copy.get());
    // In the second round the copy still holds the fields of the first, and the room its used
    // cipher contexts and reader. Equal results show that neither carries over into the next
    // message.
    for (int round = 0; round < 2; ++round) {
        MessageBuffer again(message);
        EXPECT_EQ(zebCheckResponseIn(copy.get(), again.data(), room.room), rc) << message;
        // Compared for refused messages as well: both ways must leave the same text in the buffer,
        // and below the same fields in the context, however far they got.
        EXPECT_EQ(again.text(), buffer.text()) << message;
        EXPECT_EQ(copy->respOpCode, ctx->respOpCode);
        EXPECT_EQ(copy->respSeqNum, ctx->respSeqNum);
        EXPECT_STREQ(copy->serverVer, ctx->serverVer);
        EXPECT_STREQ(copy->sessionId, ctx->sessionId);
        EXPECT_STREQ(copy->respData, ctx->respData);
    }
    return rc;
}

const std::string kBody = "<RespLicCount><ErrorCode>0</ErrorCode></RespLicCount>";
// The Text element of an empty body.
const std::string kEmptyText = "<Text><Data></Data><Check>2jmj7l5rSw0yVb/vlWAYkK/YBwk=</Check></Text>";

// The message with the last digit of its Check text changed.
std::string changedCheck(std::string message) {
    // The search finds the padding sign, and one less is the digit before it. Only that digit
    // changes, so the Check keeps its length and is refused for its content.
    size_t at = message.find("=</Check>") - 1;
    message[at] = message[at] == 'A' ? 'B' : 'A';
    return message;
}

}  // namespace

TEST(FormRequest, ReproducesTheReferenceRequests) {
    const auto vectors = loadVectors("messages.json");
    for (const auto &c : vectors["cases"]) {
        // Vectors with respData are responses; one of them is used by the test that opens the
        // reference response.
        if (c.contains("respData")) continue;
        ContextPtr ctx = requestContext(c);
        ResultCode rc;
        EXPECT_EQ(form(ctx.get(), &rc), c["message"]) << c["what"];
        EXPECT_EQ(rc, ZEB_SUCCESS);
    }
}

TEST(FormRequest, RefusesMissingArgumentsAndSmallOutputs) {
    ContextPtr ctx = makeContext(0);
    std::vector<char> out(ZEB_MAX_MESSAGE + 1);
    EXPECT_EQ(wZEBFormRequestMessage(nullptr, out.data(), ZEB_MAX_MESSAGE + 1), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormRequestMessage(ctx.get(), nullptr, ZEB_MAX_MESSAGE + 1), ZEB_INVALID_PARAMETER);
    // The size is judged before the message is formed: below ZEB_MAX_MESSAGE the call is refused
    // as a wrong parameter, even where this message would have fitted. A size that is accepted but
    // too small for the message gives ZEB_BUFFER_TOO_SMALL instead, as the next test shows.
    EXPECT_EQ(wZEBFormRequestMessage(ctx.get(), out.data(), ZEB_MAX_MESSAGE - 1), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormRequestMessage(ctx.get(), out.data(), ZEB_MAX_MESSAGE), ZEB_SUCCESS);
}

// The message bound holds exactly: a message of 15360 characters is formed,
// one character more is refused and nothing is sent cut.
TEST(FormRequest, AMessageBeyondTheBoundIsRefusedNotCut) {
    ContextPtr ctx = makeContext(0);
    ctx->opCode = OPC_OPEN_SESSION;  // plain, so the length is exact
    ResultCode rc;
    zebCopyText(ctx->reqData, sizeof ctx->reqData, "<A></A>");
    // The 7 is the length of "<A></A>", so fixed is what the message needs around its body. A
    // plain message grows by one character for each one added to the body, which makes fits the
    // exact number of 'x' that fills the bound.
    const size_t fixed = form(ctx.get(), &rc).size() - 7;
    const size_t fits = ZEB_MAX_MESSAGE - fixed - 7;
    for (size_t extra : {fits, fits + 1}) {
        std::string body = "<A>" + std::string(extra, 'x') + "</A>";
        zebCopyText(ctx->reqData, sizeof ctx->reqData, body.c_str());
        // The smaller size has room for one character less than the bound, because the terminator
        // needs a byte. Of the four combinations only the fitting body in the larger output is
        // formed.
        for (int size : {ZEB_MAX_MESSAGE + 1, ZEB_MAX_MESSAGE}) {
            std::string message = form(ctx.get(), &rc, size);
            if (extra == fits && size == ZEB_MAX_MESSAGE + 1) {
                EXPECT_EQ(rc, ZEB_SUCCESS);
                EXPECT_EQ(message.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));
                EXPECT_EQ(message.substr(message.size() - 10), "</Message>");
            } else {
                EXPECT_EQ(rc, ZEB_BUFFER_TOO_SMALL) << extra << " " << size;
                EXPECT_EQ(message, "");
            }
        }
    }
    // Encryption and base64 grow the body by a third: about 11,200
    // characters is the most an encrypted request can carry.
    ctx->opCode = OPC_LIC_GEN;
    // The body has 11407 characters and its Text element 69 more, 11476 in all. Padded to whole
    // blocks of 16 that is 11488 bytes, and base64 makes 15320 characters of them. Only 40 of the
    // 15360 remain, too few for the header and the tags around the body.
    std::string large = "<A>" + std::string(11400, 'y') + "</A>";
    zebCopyText(ctx->reqData, sizeof ctx->reqData, large.c_str());
    form(ctx.get(), &rc);
    EXPECT_EQ(rc, ZEB_BUFFER_TOO_SMALL);
    // A body that fills its whole field without a terminator is not read
    // beyond the field.
    std::memset(ctx->reqData, 'q', sizeof ctx->reqData);
    form(ctx.get(), &rc);
    EXPECT_EQ(rc, ZEB_BUFFER_TOO_SMALL);
}

TEST(FormRequest, HeaderTextsAreTakenWithinTheirFields) {
    ContextPtr ctx = makeContext(0);
    // Both fields are filled to their last byte, so neither has a terminator. The message must
    // still end them at 32 and 15 characters and not run on into what follows in the context.
    std::memset(ctx->sessionId, 'S', sizeof ctx->sessionId);
    std::memset(ctx->lang, 'L', sizeof ctx->lang);
    ResultCode rc;
    std::string message = form(ctx.get(), &rc);
    EXPECT_EQ(rc, ZEB_SUCCESS);
    EXPECT_NE(message.find("<SessionId>" + std::string(32, 'S') + "</SessionId>"), std::string::npos);
    EXPECT_NE(message.find("<Lang>" + std::string(15, 'L') + "</Lang>"), std::string::npos);
}

TEST(FormRequest, EncryptedRequestsOpenOnTheServerSide) {
    ContextPtr ctx = makeContext(0);
    ctx->opCode = OPC_AUTH_CODE;
    // This is 2 to the power of 32 less 7; written through a signed number it would come out as
    // -7.
    ctx->seqNum = 4294967289u;  // written as the count it is
    ResultCode rc;
    std::string message = form(ctx.get(), &rc);
    ASSERT_EQ(rc, ZEB_SUCCESS);
    // What stands between the Body tags must be base64 only, so that no part of the Text element
    // goes out in the clear.
    std::string body = message.substr(message.find("<Body>") + 6);
    body = body.substr(0, body.find("</Body>"));
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    PeerRequest r = ScriptedPeer::decode(message, kTestKey);
    EXPECT_TRUE(r.decoded);
    EXPECT_TRUE(r.checkOk);
    EXPECT_EQ(r.opCode, OPC_AUTH_CODE);
    EXPECT_EQ(r.seqNum, 4294967289LL);
    EXPECT_NE(message.find("<SeqNum>4294967289</SeqNum>"), std::string::npos);
    EXPECT_EQ(r.data, ctx->reqData);
}

// The Text element is enciphered as a terminated text: its characters
// only, zero-padded to whole blocks, so a Text of 128 characters gives 128
// bytes of ciphertext and no further block for a terminator.
TEST(FormRequest, TheTextIsEncipheredWithoutItsTerminator) {
    // The Text element has 69 characters around the body.
    struct Case {
        size_t bodyLength;
        int cipherBytes;
    } cases[] = {{58, 128}, {59, 128}, {60, 144}, {11, 80}};
    // With the 69 characters around it, a body of 58 gives 127, padded to 128; 59 gives exactly
    // 128 and must not gain a block; 60 gives 129 and takes 144. A body of 11 gives 80, again a
    // whole number of blocks. Counting the terminator would raise the second and the last by 16.
    for (const auto &c : cases) {
        ContextPtr ctx = makeContext(0);
        // The two tags take 7 characters, so the whole body has the length the case names.
        std::string body = "<A>" + std::string(c.bodyLength - 7, 'x') + "</A>";
        zebCopyText(ctx->reqData, sizeof ctx->reqData, body.c_str());
        ResultCode rc;
        std::string message = form(ctx.get(), &rc);
        ASSERT_EQ(rc, ZEB_SUCCESS);
        size_t start = message.find("<Body>") + 6;
        std::string encoded = message.substr(start, message.find("</Body>") - start);
        int count = -1;
        ZebPtr<char> cipher(wZEBBase64DecodeNew(encoded.c_str(), &count));
        ASSERT_TRUE(cipher);
        EXPECT_EQ(count, c.cipherBytes) << c.bodyLength;
        PeerRequest r = ScriptedPeer::decode(message, kTestKey);
        EXPECT_TRUE(r.checkOk) << c.bodyLength;
        EXPECT_EQ(r.data, body);
    }
}

// What one run works on. It is built afresh for a run, so a failed one leaves nothing to the next.
struct FormRun {
    ContextPtr ctx = makeContext(0);
    std::vector<char> out = std::vector<char>(ZEB_MAX_MESSAGE + 1);
};

TEST(FormRequest, AllocationFailuresAreReportedAndLeakNothing) {
    // The opening is formed in plain text and the licence count enciphered, so both ways through
    // the forming have their allocations fail.
    for (int opCode : {OPC_OPEN_SESSION, OPC_LIC_COUNT}) {
        const long allocations = zebtest::forEachAllocationFailure<FormRun>(
            [&](FormRun &r) {
                r.ctx->opCode = opCode;
                return wZEBFormRequestMessage(r.ctx.get(), r.out.data(),
                                              static_cast<int>(r.out.size()));
            },
            [&](long n, ResultCode rc, FormRun &) {
                // The run with n equal to 0 has no failing allocation and must succeed; in the
                // others a failure has to come back as ZEB_NO_MEMORY and not as another error.
                EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY)
                    << "opCode " << opCode << " at allocation " << n;
            });
        EXPECT_GT(allocations, 1) << "opCode " << opCode;
    }
}

namespace {
// The base64 text of text (any bytes) enciphered under the test key.
std::string encipheredBody(const std::string &text) {
    // The length goes in as the number of text bytes and comes back as the number of cipher bytes,
    // which the encoding below needs. It is taken from the string's size, so a zero byte inside
    // the text is enciphered like the rest.
    int length = static_cast<int>(text.size());
    ZebPtr<unsigned char> cipher(
        wZEBEncryptData(reinterpret_cast<const unsigned char *>(text.data()), &length, kTestKey));
    EXPECT_TRUE(cipher);
    ZebPtr<char> encoded(wZEBBase64EncodeNew(cipher.get(), length));
    return std::string(encoded.get());
}
}  // namespace

// The body is found by plain search: the first "<OpCode>" and the first
// "</OpCode>" behind it, then (unless the OpCode is 1) the first "<Body>"
// and the first "</Body>" behind it; a ciphertext is replaced in place by
// its plaintext up to the first zero byte.
TEST(OpenResponseBody, FindsTheFieldsAndOpensTheBodyInPlace) {
    const std::string sealed = encipheredBody("<T>abc</T>");
    struct Case {
        const char *what;
        std::string message;
        ResultCode expected;
        std::string after;  // empty: unchanged
    } cases[] = {
        {"an end tag before the start tag is passed over",
         "</OpCode><OpCode>1</OpCode><Body>" + sealed + "</Body>", ZEB_SUCCESS, ""},
        {"OpCode 1 needs no body", "<OpCode>1</OpCode>", ZEB_SUCCESS, ""},
        {"OpCode 1 read as formatted input", "<OpCode> +1x</OpCode><Body>" + sealed + "</Body>", ZEB_SUCCESS, ""},
        {"only the first OpCode counts", "<OpCode>11</OpCode><OpCode>1</OpCode><Body>" + sealed + "</Body>",
         ZEB_SUCCESS, "<OpCode>11</OpCode><OpCode>1</OpCode><Body><T>abc</T></Body>"},
        {"opened in place, the rest moved up", "<OpCode>11</OpCode><Body>" + sealed + "</Body></Message>",
         ZEB_SUCCESS, "<OpCode>11</OpCode><Body><T>abc</T></Body></Message>"},
        {"OpCode 0 is opened too", "<OpCode>0</OpCode><Body>" + sealed + "</Body>", ZEB_SUCCESS,
         "<OpCode>0</OpCode><Body><T>abc</T></Body>"},
        {"the plaintext ends at its first zero byte",
         "<OpCode>11</OpCode><Body>" + encipheredBody(std::string("ab\0<cd>", 7)) + "</Body>.", ZEB_SUCCESS,
         "<OpCode>11</OpCode><Body>ab</Body>."},
        {"the first body and the first end behind it",
         "<OpCode>11</OpCode></Body><Body><p/></Body><Body>" + sealed + "</Body>", ZEB_SUCCESS, ""},
        {"an empty body opens to nothing", "<OpCode>11</OpCode><Body></Body>x", ZEB_SUCCESS, ""},
        {"no body after OpCode 11", "<OpCode>11</OpCode>", ZEB_INVALID_SERVER_DATA, ""},
        {"no end after the body", "<OpCode>11</OpCode></Body><Body>" + sealed, ZEB_INVALID_SERVER_DATA, ""},
        {"no end after the OpCode", "</OpCode><OpCode>1<Body></Body>", ZEB_INVALID_SERVER_DATA, ""},
        {"a ciphertext of no whole block", "<OpCode>11</OpCode><Body>QUJD</Body>", ZEB_INTERNAL_ERROR, ""},
    };
    for (const auto &c : cases) {
        MessageBuffer buffer(c.message);
        EXPECT_EQ(wZEBOpenResponseBody(buffer.data(), kTestKey), c.expected) << c.what;
        // An empty after stands for the message as it was. The refused cases use it too: a body
        // that cannot be opened must leave the buffer unchanged.
        EXPECT_EQ(buffer.text(), c.after.empty() ? c.message : c.after) << c.what;
    }
}

TEST(CheckResponse, OpensTheReferenceResponse) {
    // The fourth vector is a response with an enciphered body. The context from makeContext has to
    // hold the key it was made with.
    const auto c = loadVectors("messages.json")["cases"][3];
    ContextPtr ctx = makeContext(0);
    MessageBuffer buffer(c["message"]);
    ASSERT_EQ(wZEBCheckResponseMessage(ctx.get(), buffer.data()), ZEB_SUCCESS);
    EXPECT_EQ(ctx->respOpCode, 11);
    EXPECT_STREQ(ctx->serverVer, "3.1.1.0");
    EXPECT_STREQ(ctx->sessionId, "SID-42");
    EXPECT_EQ(ctx->respSeqNum, 3);
    EXPECT_EQ(std::string(ctx->respData), c["respData"]);
    // The body was opened in place.
    EXPECT_EQ(buffer.text(), plainAnswer(c["respData"]));
}

// Shared by the two tests that follow: the first checks its cases as answers to the opening, the
// second as answers to later requests.
struct ResponseCase {
    const char *what;
    std::string message;
    ResultCode expected;
};

TEST(CheckResponse, AcceptsOrRefusesByTheRules) {
    const std::string good = plainAnswer(kBody);
    const std::string goodEncrypted = answerFor(kBody);
    auto withData = [](const std::string &data) { return plainAnswer(data); };
    // The message itself has ten elements: Message, Header, OpCode, ServerVer, SessionId, SeqNum,
    // Body, Text, Data and Check, with Check the last. Forty children inside Data make Check the
    // 50th; four more make it the 54th, which is still read, and five more the 55th, which is not.
    std::string children;
    for (int i = 0; i < 40; ++i) children += "<e/>";
    // The answer with an empty Data. Two cases below cut its whole Text element out, to put
    // nothing or a text that is no ciphertext between the Body tags.
    const std::string emptyText = plainAnswer("");
    std::string moreChildren = children;
    for (int i = 0; i < 10; ++i) moreChildren += "<e/>";

    const ResponseCase cases[] = {
        {"plain body on another OpCode (opening)", good, ZEB_SUCCESS},
        {"encrypted body", goodEncrypted, ZEB_SUCCESS},
        {"answer to the opening (OpCode 1) in plain text", plainAnswer(kBody, 1), ZEB_SUCCESS},
        {"OpCode 1 with an encrypted body is not opened",
         ScriptedPeer::message(1, "3.1.1.0", "S", 3, kBody, kTestKey), ZEB_INVALID_SERVER_DATA},
        {"a Lang element is ignored", replaced(good, "</SeqNum>", "</SeqNum><Lang>en-US</Lang>"), ZEB_SUCCESS},
        {"Data with an attribute", replaced(good, "<Data>", "<Data a=\"1\">"), ZEB_SUCCESS},
        {"Data holding a Check element", withData("<X><Check>a</Check></X>"), ZEB_INVALID_SERVER_DATA},
        {"Data holding a SeqNum element", withData("<SeqNum>3</SeqNum>"), ZEB_INVALID_SERVER_DATA},
        {"duplicated ServerVer", replaced(good, "</ServerVer>", "</ServerVer><ServerVer>3.1.1.0</ServerVer>"),
         ZEB_INVALID_SERVER_DATA},
        {"missing SeqNum", replaced(good, "<SeqNum>3</SeqNum>", ""), ZEB_INVALID_SERVER_DATA},
        {"missing SessionId", replaced(good, "<SessionId>SID-42</SessionId>", ""), ZEB_INVALID_SERVER_DATA},
        {"element names are case-sensitive", replaced(replaced(good, "<SeqNum>", "<Seqnum>"), "</SeqNum>", "</Seqnum>"),
         ZEB_INVALID_SERVER_DATA},
        {"50 elements: Check is the 50th", withData(children), ZEB_SUCCESS},
        {"60 elements: Check lies beyond the 54th", withData(moreChildren), ZEB_INVALID_SERVER_DATA},
        {"Check is the 54th element", withData(children + "<e/><e/><e/><e/>"), ZEB_SUCCESS},
        {"Check is the 55th element", withData(children + "<e/><e/><e/><e/><e/>"), ZEB_INVALID_SERVER_DATA},
        {"Check with one character changed", changedCheck(good), ZEB_FAILED},
        {"Check with a trailing space", replaced(good, "</Check>", " </Check>"), ZEB_FAILED},
        {"Check over 29 characters", replaced(good, "</Check>", "AB</Check>"), ZEB_FAILED},
        {"no <OpCode>", replaced(good, "<OpCode>11</OpCode>", ""), ZEB_INVALID_SERVER_DATA},
        {"no </OpCode>", replaced(good, "</OpCode>", "</Op>"), ZEB_INVALID_SERVER_DATA},
        {"empty OpCode", replaced(good, "<OpCode>11<", "<OpCode><"), ZEB_INVALID_SERVER_DATA},
        {"blank OpCode", replaced(good, "<OpCode>11<", "<OpCode> \t <"), ZEB_INVALID_SERVER_DATA},
        {"OpCode of 8 characters", replaced(good, "<OpCode>11<", "<OpCode>00000011<"), ZEB_INVALID_SERVER_DATA},
        {"OpCode of 7 characters", replaced(good, "<OpCode>11<", "<OpCode>0000011<"), ZEB_SUCCESS},
        {"empty SeqNum", replaced(good, "<SeqNum>3<", "<SeqNum><"), ZEB_INVALID_SERVER_DATA},
        {"blank SeqNum", replaced(good, "<SeqNum>3<", "<SeqNum>   <"), ZEB_INVALID_SERVER_DATA},
        {"no <Body>", replaced(good, "<Body>", "<Bod>"), ZEB_INVALID_SERVER_DATA},
        {"no </Body>", replaced(good, "</Body>", "</Bod>"), ZEB_INVALID_SERVER_DATA},
        {"empty encrypted body opens to nothing", replaced(emptyText, kEmptyText, ""), ZEB_INVALID_SERVER_DATA},
        {"ciphertext of no whole number of blocks", replaced(emptyText, kEmptyText, "QUJD"), ZEB_INTERNAL_ERROR},
        {"encrypted under another key", ScriptedPeer::message(11, "3.1.1.0", "S", 3, kBody,
                                                              reinterpret_cast<const unsigned char *>("0123456789abcdef")),
         ZEB_INVALID_SERVER_DATA},
        {"not well-formed", good + "<", ZEB_INVALID_SERVER_DATA},
        {"Data whose inner text cannot be taken",
         replaced(replaced(good, "</Data>", "</Dat>"), "<Data>", "<Data/><Dat>"), ZEB_INVALID_XML},
    };
    for (const auto &c : cases) {
        // The opening context takes plain bodies, so a refusal here comes from the rule the case
        // names and not from the missing encryption. It is new for each case, because a check
        // changes it.
        ContextPtr ctx = openingContext();
        EXPECT_EQ(check(ctx.get(), c.message), c.expected) << c.what;
    }
}

// The check digest has no key: after the opening only a body under the
// session key shows that the answer is the server's.
TEST(CheckResponse, AfterTheOpeningOnlyAnswersUnderTheKeyAreTaken) {
    const ResponseCase cases[] = {
        {"encrypted body", answerFor(kBody), ZEB_SUCCESS},
        {"encrypted body, OpCode -4", ScriptedPeer::message(-4, "3.1.1.0", "S", 3, kBody, kTestKey), ZEB_SUCCESS},
        {"plain body with a right Check", plainAnswer(kBody), ZEB_INVALID_SERVER_DATA},
        {"plain error answer", plainAnswer("<OtherError><ErrorCode>5</ErrorCode><ErrMsg></ErrMsg></OtherError>"),
         ZEB_INVALID_SERVER_DATA},
        {"OpCode 1 with a plain body", plainAnswer(kBody, 1), ZEB_INVALID_SERVER_DATA},
        {"OpCode 1 with an encrypted body", ScriptedPeer::message(1, "3.1.1.0", "S", 3, kBody, kTestKey),
         ZEB_INVALID_SERVER_DATA},
        {"OpCode 1 behind another OpCode text", replaced(answerFor(kBody), "<OpCode>11</OpCode>", "<!--<OpCode>11</OpCode>--><OpCode>1</OpCode>"),
         ZEB_INVALID_SERVER_DATA},
        // A plain Data and Check beside a body under the key (empty, or a
        // block taken from another answer) are as plain as a plain body.
        {"plain Text before an empty body", replaced(replaced(plainAnswer(kBody), "<Body>", ""), "</Body>", "<Body></Body>"),
         ZEB_INVALID_SERVER_DATA},
        {"plain Text after an empty body", replaced(replaced(plainAnswer(kBody), "<Body>", "<Body></Body>"), "</Body></Message>", "</Message>"),
         ZEB_INVALID_SERVER_DATA},
        {"plain Text in the header, an empty body",
         replaced(replaced(plainAnswer(kBody), "</Header><Body>", ""), "</Text></Body>", "</Text></Header><Body></Body>"),
         ZEB_INVALID_SERVER_DATA},
        {"plain Text in the header, a body under the key without it",
         replaced(ScriptedPeer::messageWithText(11, "3.1.1.0", "S", 3, "x", kTestKey), "</Header>",
                  plainText(kBody) + "</Header>"),
         ZEB_INVALID_SERVER_DATA},
    };
    // None of these requests is the opening, so the rule has to hold for each of them whatever
    // OpCode the answer claims.
    for (int opCode : {OPC_CLOSE_SESSION, OPC_AUTH_CODE, OPC_LIC_GEN, OPC_LIC_COUNT, OPC_AUTH_CODE_LIST}) {
        for (const auto &c : cases) {
            ContextPtr ctx = makeContext(0);
            ctx->opCode = opCode;
            EXPECT_EQ(check(ctx.get(), c.message), c.expected) << c.what << ", request " << opCode;
        }
    }
    // The opening's answer stands in the clear.
    ContextPtr ctx = openingContext();
    // The same message is refused in the table above. What decides is the OpCode of the request
    // kept in the context, not the one in the answer, which a sender could choose freely.
    EXPECT_EQ(check(ctx.get(), plainAnswer(kBody, 1)), ZEB_SUCCESS);
}

TEST(CheckResponse, ReadsNumbersAsFormattedInputDoes) {
    const std::string good = plainAnswer(kBody);
    struct Case {
        std::string opCode, seqNum;
        // The OpCode is kept signed, so "-5" stays -5, while the SeqNum is kept as an unsigned
        // count. Out of range, a SeqNum stops at the largest unsigned value upwards and at the
        // bits of the smallest signed one downwards.
        int32_t respOpCode;
        uint32_t respSeqNum;
    } cases[] = {
        {"x", "3", 0, 3},          // not a number: 0, left to the exchange
        {" 12", "+3", 12, 3},      // white space, sign
        {"-5", "-0", -5, 0},
        {"7abc", "3 4", 7, 3},     // the number ends at the first non-digit
        // The SeqNum is an unsigned 32-bit count; the same bits written as
        // a negative int are the same count.
        {"11", "4294967295", 11, 0xFFFFFFFFu},
        {"11", "2147483648", 11, 0x80000000u},
        {"11", "-1", 11, 0xFFFFFFFFu},
        {"11", "99999999999", 11, 0xFFFFFFFFu},   // clamped, not wrapped
        {"11", "-99999999999", 11, 0x80000000u},
        {"+", "-", 0, 0},
    };
    for (const auto &c : cases) {
        std::string message = replaced(good, "<OpCode>11<", "<OpCode>" + c.opCode + "<");
        message = replaced(message, "<SeqNum>3<", "<SeqNum>" + c.seqNum + "<");
        ContextPtr ctx = openingContext();
        // A text that is no number does not make the check fail: it reads as 0, and comparing it
        // with the request is left to the caller. An empty or blank element is refused, as the
        // cases of the earlier test show.
        EXPECT_EQ(check(ctx.get(), message), ZEB_SUCCESS) << c.opCode << " " << c.seqNum;
        EXPECT_EQ(ctx->respOpCode, c.respOpCode) << c.opCode;
        EXPECT_EQ(ctx->respSeqNum, c.respSeqNum) << c.seqNum;
    }
}

TEST(CheckResponse, LongVersionAndSessionIdAreCut) {
    ContextPtr ctx = makeContext(0);
    // Both texts are longer than their fields, 25 against 19 characters and 40 against 32. They
    // are cut and terminated, and the message is still accepted.
    std::string message = ScriptedPeer::message(11, std::string(25, 'V'), std::string(40, 'I'), 3, kBody, kTestKey);
    ASSERT_EQ(check(ctx.get(), message), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->serverVer), std::string(19, 'V'));
    EXPECT_EQ(std::string(ctx->sessionId), std::string(32, 'I'));
}

TEST(CheckResponse, ClearsEarlierFieldsFirst) {
    ContextPtr ctx = makeContext(0);
    ASSERT_EQ(check(ctx.get(), answerFor(kBody)), ZEB_SUCCESS);
    // The empty OpCode is refused early, before the new message could supply values of its own.
    // The fields must then be empty rather than hold those of the answer before. This includes
    // sessionId, the field a request takes its SessionId from, so a failed check leaves it empty
    // for the next request too.
    EXPECT_EQ(check(ctx.get(), "<Message><OpCode></OpCode></Message>"), ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(ctx->respOpCode, 0);
    EXPECT_EQ(ctx->respSeqNum, 0);
    EXPECT_STREQ(ctx->serverVer, "");
    EXPECT_STREQ(ctx->sessionId, "");
    EXPECT_STREQ(ctx->respData, "");
}

TEST(CheckResponse, LargestBodyIsTakenWhole) {
    // A body as large as the message bound allows (longer than an element's
    // text) is taken from the message text whole.
    const std::string frame = plainAnswer("<B></B>");
    // The frame already contains the tags of B, so the room is what remains for the letters
    // between them. The assertion on the size below keeps the case exactly at the bound should the
    // frame change.
    const size_t room = ZEB_MAX_MESSAGE - frame.size();
    const std::string body = "<B>" + std::string(room, 'b') + "</B>";
    ContextPtr ctx = openingContext();
    std::string message = plainAnswer(body);
    ASSERT_EQ(message.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));
    ASSERT_EQ(check(ctx.get(), message), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->respData), body);
}

TEST(CheckResponse, RefusesMissingArguments) {
    ContextPtr ctx = makeContext(0);
    // The other argument of each call is valid, so the refusal can only come from the missing one.
    MessageBuffer buffer(answerFor());
    EXPECT_EQ(wZEBCheckResponseMessage(nullptr, buffer.data()), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBCheckResponseMessage(ctx.get(), nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBOpenResponseBody(nullptr, kTestKey), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBOpenResponseBody(buffer.data(), nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBResetResponseFields(nullptr), ZEB_INVALID_PARAMETER);
}

// The buffer belongs to the run as well as the context: the check opens the body in place, and a
// second run on the same buffer would meet a plain body and be refused for that.
struct CheckRun {
    ContextPtr ctx = makeContext(0);
    MessageBuffer buffer{answerFor()};
};

TEST(CheckResponse, AllocationFailuresAreReportedAndLeakNothing) {
    const long allocations = zebtest::forEachAllocationFailure<CheckRun>(
        [](CheckRun &r) { return wZEBCheckResponseMessage(r.ctx.get(), r.buffer.data()); },
        [](long n, ResultCode rc, CheckRun &) {
            // The answer itself is good, so a failing allocation must not be reported as bad
            // server data; a caller could not tell the two apart otherwise.
            EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY) << "at allocation " << n;
        });
    // Guards the test itself: if the failures were no longer injected, the loop would end after a
    // run or two and the checks above would pass without having tried anything.
    EXPECT_GT(allocations, 4);
}
