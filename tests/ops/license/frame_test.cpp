// The operation frame on its own, with a stand-in former and parser, against
// a session record listed by hand and the scripted peer.
#include "ops/frame.h"
#include "ops/response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/session_table.h"
#include "net/envelope.h"
#include "ops/license/listed_session.h"
#include "platform/alloc.h"
#include "support/alloc_failures.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/messages.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new lic::Environment("ops_frame"));

const char *const kRequest = "<ReqPing><Data>cGluZw==</Data></ReqPing>";
const char *const kResponse = "<RespPing><ErrorCode>0</ErrorCode></RespPing>";

// What the stand-in callbacks do and what they saw.
struct Probe {
    ResultCode formResult = ZEB_SUCCESS;
    ResultCode parseResult = ZEB_SUCCESS;
    int32_t serverError = 0;
    std::string message;
    int formed = 0;
    int formSize = 0;
    std::string parsedBody;
    int parsed = 0;
    int messageSize = 0;
};

ResultCode form(void *raw, char *out, int outSize) {
    auto *probe = static_cast<Probe *>(raw);
    ++probe->formed;
    probe->formSize = outSize;
    if (probe->formResult != ZEB_SUCCESS) return probe->formResult;
    std::snprintf(out, static_cast<size_t>(outSize), "%s", kRequest);
    return ZEB_SUCCESS;
}

ResultCode parse(void *raw, const ZebParseRoom *, const char *body, int32_t *serverError, char *message,
                 int messageSize) {
    auto *probe = static_cast<Probe *>(raw);
    ++probe->parsed;
    probe->parsedBody = body;
    probe->messageSize = messageSize;
    EXPECT_EQ(*serverError, 0);
    EXPECT_EQ(message[0], '\0');
    *serverError = probe->serverError;
    std::snprintf(message, static_cast<size_t>(messageSize), "%s", probe->message.c_str());
    return probe->parseResult;
}

ZebOperation operation(Probe &probe, int32_t opCode = OPC_LOCK_SEL) {
    return ZebOperation{opCode, 601, form, parse, &probe};
}

using zebtest::messageOf;

ScriptedPeer::Handler answer(const std::string &body) {
    return [body](int, const std::string &) { return body; };
}

TEST(Frame, CarriesTheRequestAndHandsTheResponseToTheParser) {
    lic::ListedSession session(answer(kResponse));
    Probe probe;
    ZebOperation op = operation(probe, OPC_LIC_COUNT);

    ASSERT_EQ(wZEBRunOperation(session.handle, &op), ZEB_SUCCESS);
    ASSERT_EQ(wZEBRunOperation(session.handle, &op), ZEB_SUCCESS);

    EXPECT_EQ(probe.formSize, 601);
    EXPECT_EQ(probe.parsed, 2);
    EXPECT_EQ(probe.parsedBody, kResponse);
    EXPECT_EQ(probe.messageSize, 513);
    auto requests = session.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].decoded);
        EXPECT_TRUE(requests[i].checkOk);
        EXPECT_EQ(requests[i].opCode, OPC_LIC_COUNT);
        EXPECT_EQ(requests[i].clientVer, ZEB_CLIENT_VERSION);
        EXPECT_EQ(requests[i].sessionId, lic::kSessionId);
        EXPECT_EQ(requests[i].lang, "en-US");
        EXPECT_EQ(requests[i].data, kRequest);
        EXPECT_EQ(requests[i].seqNum, 7 + static_cast<int>(i));
    }
    EXPECT_EQ(session.record->seqNum, 8);
    // The session keeps the connection that its first exchange made.
    EXPECT_GT(session.record->socketHandle, 0);
    EXPECT_EQ(session.peer.connections(), 1);
    // Success leaves the last error text alone.
    EXPECT_EQ(session.lastError(), "earlier text");
}

// The sequence number is a count that wraps: from the top of the range the
// session goes on at 0, and the answers are taken.
TEST(Frame, TheSequenceNumberWrapsAtTheTopOfTheRange) {
    lic::ListedSession session(answer(kResponse));
    session.record->seqNum = 4294967294u;
    Probe probe;
    ZebOperation op = operation(probe, OPC_LIC_COUNT);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wZEBRunOperation(session.handle, &op), ZEB_SUCCESS) << i;
    auto requests = session.requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].seqNum, 4294967295LL);
    EXPECT_EQ(requests[1].seqNum, 0);
    EXPECT_EQ(requests[2].seqNum, 1);
    EXPECT_EQ(session.record->seqNum, 1u);
    EXPECT_EQ(probe.parsed, 3);
}

// A request runs out of time; its answer comes ahead of the next one's.
// The next request skips it and gets its own answer, and so does the one
// after it: the session stays in step with the server. The same once more
// with the late answer and the right one in one segment.
TEST(Frame, AnAnswerThatCameTooLateIsSkipped) {
    lic::ListedSession session(answer(kResponse));
    const std::string key = hexToBytes(lic::kKeyHex);
    auto answerTo = [&](uint32_t seqNum) {
        return ScriptedPeer::message(OPC_LIC_COUNT + 1, "3.1.1.0", lic::kSessionId, seqNum,
                                     "<RespPing><ErrorCode>0</ErrorCode><N>" + std::to_string(seqNum) + "</N></RespPing>",
                                     reinterpret_cast<const unsigned char *>(key.data()));
    };
    session.peer.script(replySilence());                               // request 7
    session.peer.script(replyInPieces({answerTo(7), answerTo(8)}, 30));  // request 8
    session.peer.script(replyWith(answerTo(9)));
    session.peer.script(replySilence());                                // request 10
    session.peer.script(replyWith(answerTo(10) + answerTo(11)));        // request 11
    session.peer.script(replyWith(answerTo(12)));
    Probe probe;
    ZebOperation op = operation(probe, OPC_LIC_COUNT);

    for (const auto &calls : {std::vector<uint32_t>{8u, 9u}, std::vector<uint32_t>{11u, 12u}}) {
        session.record->timeoutMinutes = 0;
        EXPECT_EQ(wZEBRunOperation(session.handle, &op), ZEB_SERVER_TIMEOUT);
        session.record->timeoutMinutes = 1;
        for (uint32_t seqNum : calls) {
            EXPECT_EQ(wZEBRunOperation(session.handle, &op), ZEB_SUCCESS) << seqNum;
            EXPECT_EQ(probe.parsedBody, "<RespPing><ErrorCode>0</ErrorCode><N>" + std::to_string(seqNum) + "</N></RespPing>");
        }
    }
    EXPECT_EQ(probe.parsed, 4);
    EXPECT_EQ(session.peer.connections(), 1);
}

TEST(Frame, UnknownHandleIsRefusedBeforeTheFormer) {
    lic::ListedSession session(answer(kResponse));
    Probe probe;
    ZebOperation op = operation(probe);
    EXPECT_EQ(wZEBRunOperation(session.handle + 1, &op), ZEB_INVALID_HANDLE);
    EXPECT_EQ(probe.formed, 0);
    EXPECT_EQ(session.record->seqNum, 6);
    EXPECT_EQ(session.lastError(), "earlier text");

    EXPECT_EQ(wZEBRunOperation(session.handle, nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_PARAMETER));
}

TEST(Frame, FormerFailureIsRecordedAndNothingIsSent) {
    lic::ListedSession session(answer(kResponse));
    Probe probe;
    probe.formResult = ZEB_BUFFER_TOO_SMALL;
    ZebOperation op = operation(probe);
    EXPECT_EQ(wZEBRunOperation(session.handle, &op), ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));
    EXPECT_EQ(session.record->seqNum, 6);
    EXPECT_EQ(probe.parsed, 0);
    EXPECT_TRUE(session.peer.requests(1, 200).empty());
}

TEST(Frame, ExchangeFailureIsRecorded) {
    lic::ListedSession session(answer(kResponse));
    session.peer.script(replyClose());
    Probe probe;
    ZebOperation op = operation(probe);
    EXPECT_EQ(wZEBRunOperation(session.handle, &op), ZEB_NO_SERVER);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_NO_SERVER));
    EXPECT_EQ(probe.parsed, 0);
    // The request went out: its number is used.
    EXPECT_EQ(session.record->seqNum, 7);
}

TEST(Frame, ParserFailureIsRecorded) {
    lic::ListedSession session(answer(kResponse));
    Probe probe;
    probe.parseResult = ZEB_INVALID_XML;
    probe.serverError = 5;  // a failed parse wins over a server code
    ZebOperation op = operation(probe);
    EXPECT_EQ(wZEBRunOperation(session.handle, &op), ZEB_INVALID_XML);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_XML));
}

// The server's code comes back unchanged and its message becomes the last
// error text, cut to 512 characters, and is traced as text, never as a
// format.
TEST(Frame, ServerErrorPassesThroughWithItsMessage) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    lic::ListedSession session(answer(kResponse));
    for (int32_t code : {4711, -3, 10026}) {
        Probe probe;
        probe.serverError = code;
        probe.message = "Expired %s%n%x " + std::to_string(code) + std::string(600, 'm');
        ZebOperation op = operation(probe);
        EXPECT_EQ(wZEBRunOperation(session.handle, &op), code);
        EXPECT_EQ(session.lastError(), probe.message.substr(0, 512));
    }
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    EXPECT_NE(dir.readFile("zebtrace.log").find("Expired %s%n%x 4711mmm"), std::string::npos);
}

// Every allocation of the frame, the exchange and the parser fails in turn:
// the call reports ZEB_NO_MEMORY, and nothing leaks (the sanitizer build
// checks that).
struct FrameRun {
    lic::ListedSession session{answer(kResponse)};
    Probe probe;
};

TEST(Frame, AllocationFailuresAreReportedAsNoMemory) {
    const long needed = zebtest::forEachAllocationFailure<FrameRun>(
        [](FrameRun &f) {
            ZebOperation op = operation(f.probe);
            return wZEBRunOperation(f.session.handle, &op);
        },
        [](long n, ResultCode rc, FrameRun &f) {
            if (n == 0) {
                EXPECT_EQ(rc, ZEB_SUCCESS);
                return;
            }
            EXPECT_EQ(rc, ZEB_NO_MEMORY) << "allocation " << n;
            EXPECT_EQ(f.session.lastError(), messageOf(ZEB_NO_MEMORY)) << "allocation " << n;
        });
    // Request buffer, context, the exchange's three buffers, the parser's.
    EXPECT_GE(needed, 5);
}

// The first call of a record listed without a room makes it; later calls
// find it made and keep it, and their own allocation failures are still
// ZEB_NO_MEMORY with the session usable afterwards.
TEST(Frame, LaterCallsKeepTheSessionsRoom) {
    FrameRun f;
    ZebOperation op = operation(f.probe);
    SessionRecord *record = nullptr;
    ASSERT_EQ(wZEBGetSessionInfoFromTable(f.session.handle, &record), ZEB_SUCCESS);
    ASSERT_EQ(record->room, nullptr);
    long first = 0;
    {
        zebtest::AllocationFailure counting(0);
        ASSERT_EQ(wZEBRunOperation(f.session.handle, &op), ZEB_SUCCESS);
        first = counting.made();
    }
    ZebSessionRoom *room = record->room;
    ASSERT_NE(room, nullptr);
    const long later = zebtest::forEachAllocationFailure(
        [&] { return wZEBRunOperation(f.session.handle, &op); },
        [&](long n, ResultCode rc) {
            EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY) << "allocation " << n;
            EXPECT_EQ(record->room, room);
        });
    EXPECT_LT(later, first);
    EXPECT_EQ(wZEBRunOperation(f.session.handle, &op), ZEB_SUCCESS);
}

}  // namespace

TEST(ResponseHelpers, ErrorCodeIsDigitsWithinTheInt32Range) {
    struct Case {
        const char *text;
        bool accepted;
        int32_t value;
    } cases[] = {{"0", true, 0},          {"0042", true, 42},      {"2147483647", true, INT32_MAX},
                 {"2147483648", false, 0}, {"99999999999", false, 0}, {"-1", false, 0},
                 {"", false, 0},           {" 1", false, 0},        {"0x1", false, 0}};
    for (const Case &c : cases) {
        int32_t value = -7;
        EXPECT_EQ(zebReadErrorCode(c.text, &value), c.accepted) << c.text;
        EXPECT_EQ(value, c.accepted ? c.value : -7) << c.text;
    }
}

// The refusal as the licence, selector and count answers read it: ErrorCode
// as formatted input, ErrMsg decoded; any other element is not theirs.
TEST(ResponseHelpers, RefusalElementsAreTakenAndOthersLeft) {
    auto element = [](const char *name, const char *text) {
        XmlElement e{};
        std::snprintf(e.name, sizeof e.name, "%s", name);
        std::snprintf(e.text, sizeof e.text, "%s", text);
        return e;
    };
    int32_t serverError = 0;
    char message[8] = "before";
    ResultCode rc = ZEB_FAILED;
    EXPECT_TRUE(zebTakeRefusal(element("ErrorCode", " -20024x"), &serverError, message,
                               sizeof message, &rc));
    EXPECT_EQ(serverError, -20024);
    EXPECT_EQ(rc, ZEB_SUCCESS);
    rc = ZEB_FAILED;
    EXPECT_TRUE(zebTakeRefusal(element("ErrMsg", "Tm8gc3VjaCBjb2RlLg=="), &serverError, message,
                               sizeof message, &rc));
    EXPECT_EQ(rc, ZEB_SUCCESS);
    EXPECT_STREQ(message, "No such");  // cut to its buffer
    for (const char *other : {"errorcode", "ErrMsgX", "License"}) {
        rc = ZEB_FAILED;
        EXPECT_FALSE(zebTakeRefusal(element(other, "1"), &serverError, message, sizeof message, &rc))
            << other;
        EXPECT_EQ(rc, ZEB_FAILED) << other;
    }
    EXPECT_EQ(serverError, -20024);
    {
        zebtest::AllocationFailure armed(1);
        EXPECT_TRUE(zebTakeRefusal(element("ErrMsg", "Tm8="), &serverError, message,
                                   sizeof message, &rc));
    }
    EXPECT_EQ(rc, ZEB_NO_MEMORY);
}

TEST(ResponseHelpers, CountedCopyStopsAtItsLengthOrAnEarlierNul) {
    const char block[4] = {'a', 'b', 'c', 'd'};  // no terminator
    EXPECT_STREQ(zebCopyCounted(block, 3).get(), "abc");
    EXPECT_STREQ(zebCopyCounted("ab\0cd", 5).get(), "ab");
    EXPECT_STREQ(zebCopyCounted(block, 0).get(), "");
    zebAllocFailAt(1);
    EXPECT_EQ(zebCopyCounted(block, 3), nullptr);
    zebAllocFailAt(0);
}
