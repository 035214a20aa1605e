// The licence attribute exports and the two authorization requests through
// the exports, against the scripted loopback peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dwipapi32w.h"
#include "protect/base64.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/named_mutex.h"
#include "api/api_session.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"
#include "support/vectors.h"
#include "support/mutex_namespace.h"
#include "support/messages.h"

namespace {

// ---- fixed year -------------------------------------------------------------

// The clocks run as usual, but the calendar reads 2026 (starting on 1 June),
// so the activation terms of the tests stay valid whatever today's date.
int64_t gCalendarBase = 0;
// The monotonic reading, in milliseconds, taken at the moment gCalendarBase was fixed. Calendar
// time is the base plus what has passed since this reading, so the two values have to be set
// together.
int64_t gMonotonicBase = 0;

// Whole seconds become milliseconds and the nanoseconds are cut down to them: 12 s and 345678901
// ns give 12345.
int64_t monotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
// Counts from the fixed date by the monotonic clock, so a change of the machine's date during a
// run does not move it. The division drops the started second: 2500 ms after SetUp() the result is
// gCalendarBase + 2.
int64_t calendarTime() { return gCalendarBase + (monotonicMs() - gMonotonicBase) / 1000; }
// Uses the reentrant conversion, which fills the caller's struct instead of one shared by the
// process. The result is false when the time cannot be converted.
bool localTime(int64_t seconds, struct tm *out) {
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}
// Ticks are nanoseconds. utcTime() relies on this unit when it divides by 1000000 to get
// milliseconds, so the two have to change together.
uint64_t performanceCounter() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
// Breaks calendarTime() down in UTC. struct tm counts years from 1900 and months from 0, hence the
// two additions. The milliseconds come from the counter: 5234567890 ns are 5234 ms, of which the
// remainder 234 is stored.
void utcTime(ZebSystemTime *out) {
    struct tm t {};
    time_t now = static_cast<time_t>(calendarTime());
    gmtime_r(&now, &t);
    *out = ZebSystemTime{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                         static_cast<uint16_t>(t.tm_wday), static_cast<uint16_t>(t.tm_mday),
                         static_cast<uint16_t>(t.tm_hour), static_cast<uint16_t>(t.tm_min),
                         static_cast<uint16_t>(t.tm_sec),
                         static_cast<uint16_t>(performanceCounter() / 1000000 % 1000)};
}

// Puts the fixed calendar in place before the first test and takes it out after the last one, so
// the whole run sees a single, steadily advancing clock.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        zebtest::MutexNamespace("api_auth").apply();
        struct tm t {};
        // A struct tm year counts from 1900 and a month from 0, so 5 is June.
        t.tm_year = 2026 - 1900;
        t.tm_mon = 5;
        t.tm_mday = 1;
        t.tm_hour = 12;
        // -1 lets mktime find out whether daylight saving time applies on that day. A fixed 0 or 1
        // could shift the intended noon by an hour, depending on the machine's time zone.
        t.tm_isdst = -1;
        gCalendarBase = static_cast<int64_t>(mktime(&t));
        gMonotonicBase = monotonicMs();
        // Static, so that the table's address stays valid after SetUp() returns. Both bases are
        // set before the table is installed: a clock read in between would otherwise count from a
        // base of 0, which is 1970.
        static const ZebClockTable table = {calendarTime, localTime, performanceCounter, utcTime,
                                            monotonicMs};
        zebSetClockTable(&table);
    }
    void TearDown() override { zebSetClockTable(nullptr); }
};
// Runs while the program's static objects are initialised, so the environment is registered before
// the tests start. GoogleTest takes ownership of the object and deletes it; the pointer kept here
// must not be deleted.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// ---- helpers ----------------------------------------------------------------

using api::kUser;
using api::kPassword;
// The session id given to the peer in SetUp(). Requests sent after the opening are expected to
// carry it.
const char *const kSessionId = "SID-77";
using api::kServerSalt;

using zebtest::messageOf;

// Sets one integer attribute through the export, as a caller of the library would, and hands back
// its result so that the test can check it. The record starts zeroed, so its index is 0.
ResultCode setInt(LicenseAttributes &t, int32_t id, int32_t v) {
    LicenseAttributeValue value{};
    value.type = ATTR_TYPE_INTEGER;
    value.value.intValue = v;
    return KVDOzebSetLicenseAttribute(&t, &id, &value);
}
// Sets one string attribute through the export. At most 511 bytes are copied into a zeroed record,
// so longer text is cut and the terminator is already there. The index picks the entry of an
// attribute that holds several, such as "alpha" at 0 and "beta" at 1.
ResultCode setText(LicenseAttributes &t, int32_t id, const std::string &text, int32_t index = 0) {
    LicenseAttributeValue value{};
    value.type = ATTR_TYPE_STRING;
    value.index = index;
    std::memcpy(value.value.stringValue, text.data(), std::min<size_t>(text.size(), 511));
    return KVDOzebSetLicenseAttribute(&t, &id, &value);
}

// The template group of the first ReqAuthCode vector.
std::unique_ptr<TemplateGroup> vectorGroup() {
    // On the heap because the record has room for at least 40 templates, too much to put on the
    // stack without need. It is zeroed as a whole, so unused templates and the bytes behind the
    // names are 0.
    auto group = std::make_unique<TemplateGroup>();
    std::memset(group.get(), 0, sizeof *group);
    group->size = sizeof(TemplateGroup);
    std::strcpy(group->groupName, "Group1");
    group->templateCount = 2;
    for (int i = 0; i < 2; ++i) {
        LicenseAttributes &t = group->templates[i];
        EXPECT_EQ(KVDOzebInitLicenseAttributes(&t), ZEB_SUCCESS);
        // The size has to be set after the initialisation, which leaves it at 0 (see
        // AttributeExports). Set before, it would be lost and the template would be refused for
        // its size.
        t.size = ZEB_TEMPLATE_SIZE;
        std::snprintf(t.templateName, sizeof t.templateName, "T%d", i + 1);
    }
    // Attributes go to the first template; the second stays as initialised. The values, names and
    // order belong to the stored vector that RequestsAnAuthorizationCode compares with the whole
    // request body, so a change here must go with a change of that vector.
    LicenseAttributes &t1 = group->templates[0];
    EXPECT_EQ(setInt(t1, ATTR_NUM_OF_KEYS, 5), ZEB_SUCCESS);
    EXPECT_EQ(setText(t1, ATTR_VENDOR_INFO, "acme"), ZEB_SUCCESS);
    EXPECT_EQ(setText(t1, ATTR_SECRET_INFO, "alpha", 0), ZEB_SUCCESS);
    EXPECT_EQ(setText(t1, ATTR_SECRET_INFO, "beta", 1), ZEB_SUCCESS);
    EXPECT_EQ(setText(t1, ATTR_START_DATE, "12/31/2030"), ZEB_SUCCESS);
    return group;
}

// The length tells how much of data counts; no terminator is relied on. The text must not be
// longer than data.
CustomerReference reference(const std::string &text) {
    CustomerReference r{};
    std::memcpy(r.data, text.data(), text.size());
    r.length = static_cast<int32_t>(text.size());
    return r;
}

// The smallest complete success answer: error code 0 and a code of nine characters, sent as plain
// text. Error messages, by contrast, are put into their answers in base64.
const std::string kCodeReply =
    "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AUTH-0001</AuthCode><ErrMsg></ErrMsg>"
    "</RespAuthCode>";

// Builds a list answer whose number of codes and stated total are independent: listReply(3, 57)
// carries CODE-0 to CODE-2 but reports 57. Tests use this to tell the codes delivered from the
// total, and to send more codes than a list can hold.
std::string listReply(int codes, int total) {
    std::string body = "<RespAuthCodeList><ErrorCode>0</ErrorCode>";
    for (int i = 0; i < codes; ++i) body += "<AuthCode>CODE-" + std::to_string(i) + "</AuthCode>";
    return body + "<ErrMsg></ErrMsg><AuthCodeTotal>" + std::to_string(total) +
           "</AuthCodeTotal></RespAuthCodeList>";
}

// A session with the scripted peer; the peer answers every request with
// the body that reply() gives.
class AuthorizationApi : public ::testing::Test {
protected:
    // The order matters: the peer must be serving before its port is written to the configuration,
    // and the configuration must exist before the session is opened, since it leads the library to
    // the peer.
    void SetUp() override {
        peer_.serveSession(kUser, kPassword, kSessionId, kServerSalt,
                           [this](int opCode, const std::string &body) {
                               // Takes the same lock as answer(), so a test can change the reply
                               // while the peer is serving. Until a reply is set, the body is
                               // empty. The reply runs with the lock held and therefore must not
                               // call answer() or answerWith() itself.
                               std::lock_guard<std::mutex> lock(mutex_);
                               return reply_ ? reply_(opCode, body) : std::string();
                           });
        api::writeConfig(dir_, peer_.port());
        ASSERT_EQ(api::openSession(&handle_), ZEB_SUCCESS);
        // Waits until the peer has recorded the opening request. sent() drops the first record
        // without looking at it and depends on this one being there.
        ASSERT_EQ(peer_.requests(1).size(), 1u);
    }
    void TearDown() override {
        // TearDown() also runs when SetUp() failed; a handle still at 0 means that there is no
        // session to close.
        if (handle_ != 0) KVDOzebCloseSession(handle_);
    }

    // Replaces the reply for the requests that follow. Tests call it between two library calls on
    // the same session to script a failure and then a success.
    void answer(std::function<std::string(int, const std::string &)> reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(reply);
    }
    // Gives the same body whatever the operation code. The body is captured by value because the
    // reply runs later, when a string built in the caller's argument is already gone.
    void answerWith(const std::string &body) {
        answer([body](int, const std::string &) { return body; });
    }

    // Reads the last error of the fixture's own session, whatever handle the tested call used.
    // ArgumentsAreCheckedBeforeTheSessionIsLookedUp uses this to show that a call on another
    // handle leaves no text here.
    std::string lastError() {
        char text[512] = {0};
        EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, text, sizeof text, 0), ZEB_SUCCESS);
        return text;
    }
    // Requests after the opening one; waits for count of them.
    std::vector<PeerRequest> sent(size_t count, int timeoutMs = 2000) {
        // One more than count, because the opening request is recorded too and is cut off below.
        // On a timeout fewer may come back, so tests assert the size before they index the result.
        // With count 1 and a short timeout the same call shows that nothing arrived.
        auto all = peer_.requests(count + 1, timeoutMs);
        return std::vector<PeerRequest>(all.begin() + 1, all.end());
    }
    // Nothing but the opening request reached the peer.
    void expectNothingSent() { EXPECT_EQ(sent(1, 200).size(), 0u); }

    ScopedTempDir dir_;
    ScriptedPeer peer_;
    SessionHandle handle_ = 0;
    std::mutex mutex_;
    std::function<std::string(int, const std::string &)> reply_;
};

// ---- licence attributes ---------------------------------------------------------

TEST(AttributeExports, RouteToTheAttributeSet) {
    auto t = std::make_unique<LicenseAttributes>();
    // Filled with a value other than 0, so that the size of 0 found below must have been written
    // by the initialisation.
    std::memset(t.get(), 0xEE, sizeof *t);
    ASSERT_EQ(KVDOzebInitLicenseAttributes(t.get()), ZEB_SUCCESS);
    EXPECT_EQ(t->size, 0u);
    EXPECT_EQ(setText(*t, ATTR_END_DATE, "7/4/2031"), ZEB_SUCCESS);
    int32_t id = ATTR_END_DATE;
    LicenseAttributeValue value{};
    ASSERT_EQ(KVDOzebGetLicenseAttribute(t.get(), &id, &value), ZEB_SUCCESS);
    EXPECT_EQ(value.type, ATTR_TYPE_STRING);
    EXPECT_STREQ(value.value.stringValue, "7/4/2031");
    // "G" is not a hexadecimal digit, so the text is refused, with a code of its own rather than
    // the general parameter error.
    EXPECT_EQ(setText(*t, ATTR_LOCAL_REQ_LOCK_CRIT, "0xG1"), ZEB_INVALID_LOCAL_LOCK_CRIT);
    // Both exports refuse the id 41 but answer with different codes. The value still holds the
    // valid text read above, so the id is what the set call objects to.
    id = 41;
    EXPECT_EQ(KVDOzebSetLicenseAttribute(t.get(), &id, &value), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(KVDOzebGetLicenseAttribute(t.get(), &id, &value), ZEB_INVALID_TEMPLATE_FIELD);
    EXPECT_EQ(KVDOzebInitLicenseAttributes(nullptr), ZEB_INVALID_PARAMETER);
}

// ---- KVDOzebRequestAuthorization --------------------------------------------

struct AuthCall {
    SessionHandle handle;
    int32_t reserved = 0;
    std::unique_ptr<TemplateGroup> group = vectorGroup();
    // Passed to the export beside the group's own size field. The two are separate here so that a
    // test can make them disagree.
    int32_t groupSize = sizeof(TemplateGroup);
    // Size, day, month, year, duration, count: a start on 5 March 2030 with duration 30 and count
    // 2. The date has to lie between the fixed year 2026 and 2037 to be accepted.
    ActivationInfo activation{ZEB_ACTIVATION_SIZE, 5, 3, 2030, 30, 2};
    int32_t activationSize = ZEB_ACTIVATION_SIZE;
    int32_t protectionType = 1;
    std::string comment = "c";
    bool nullComment = false;
    int32_t commentLength = 1;
    // Larger than 512, the greatest length the export accepts, so there are bytes behind the
    // stated length on which a write too far would show.
    char code[600];
    int32_t codeLength = 64;
    bool nullCode = false, nullLength = false;
    CustomerReference cusRef = reference("cust-9");
    bool withCusRef = true;

    // The fill tells bytes the library cleared from bytes it left alone: the first become 0, the
    // others stay 'Z'.
    explicit AuthCall(SessionHandle h) : handle(h) { std::memset(code, 'Z', sizeof code); }
    // Passes the fields as they stand at the time of the call, so a test changes them first and
    // may run the same object again. The null flags replace a pointer without destroying the value
    // behind it; a null group comes from resetting the pointer itself.
    ResultCode run() {
        return KVDOzebRequestAuthorization(
            handle, reserved, group.get(), groupSize, &activation, activationSize,
            protectionType, nullComment ? nullptr : comment.c_str(), commentLength,
            nullCode ? nullptr : code, nullLength ? nullptr : &codeLength,
            withCusRef ? &cusRef : nullptr);
    }
};

TEST_F(AuthorizationApi, RequestsAnAuthorizationCode) {
    // Answers operation 4 alone with a code. Any other operation gets an empty body, so a request
    // with the wrong operation code does not pass for a success.
    answer([](int opCode, const std::string &) {
        return opCode == 4 ? kCodeReply : std::string();
    });
    AuthCall call(handle_);
    ASSERT_EQ(call.run(), ZEB_SUCCESS);
    EXPECT_STREQ(call.code, "AUTH-0001");
    // The nine characters fill 0 to 8 and the terminator is at 9; from 10 up to the given length
    // of 64 the buffer must have been cleared.
    for (int i = 10; i < 64; ++i) EXPECT_EQ(call.code[i], '\0') << i;
    EXPECT_EQ(call.code[64], 'Z');  // nothing beyond the given length
    EXPECT_EQ(lastError(), "");

    auto requests = sent(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opCode, 4);
    EXPECT_EQ(requests[0].seqNum, 1);
    EXPECT_EQ(requests[0].sessionId, kSessionId);
    EXPECT_EQ(requests[0].data, vectorBody("ReqAuthCode: group 'Group1'"));

    // An empty group, an empty comment that may be null, no reference.
    AuthCall empty(handle_);
    std::strcpy(empty.group->groupName, "G");
    // The two templates made by vectorGroup() are still in the record. The count of 0 is what
    // keeps them out of the body.
    empty.group->templateCount = 0;
    empty.activation = ActivationInfo{ZEB_ACTIVATION_SIZE, 1, 1, 2031, 1, 1};
    empty.protectionType = 0;
    empty.nullComment = true;
    empty.commentLength = 0;
    empty.withCusRef = false;
    ASSERT_EQ(empty.run(), ZEB_SUCCESS);
    requests = sent(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].seqNum, 2);
    EXPECT_EQ(requests[1].data, vectorBody("ReqAuthCode with an empty template group"));
}

TEST_F(AuthorizationApi, CommentIsReadNoFurtherThanItsLength) {
    answerWith(kCodeReply);
    AuthCall call(handle_);
    call.comment = "first order, and more";
    // Ends the comment after "first order": 5 characters, a space and 5 more. The rest of the text
    // must not appear in the request.
    call.commentLength = 11;
    ASSERT_EQ(call.run(), ZEB_SUCCESS);
    call.comment = std::string(64, 'k');
    call.commentLength = 64;
    ASSERT_EQ(call.run(), ZEB_SUCCESS);
    auto requests = sent(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].data.find("<LogComment>" + base64("first order") + "</LogComment>"),
              std::string::npos);
    EXPECT_NE(requests[1].data.find("<LogComment>" + base64(std::string(64, 'k')) +
                                    "</LogComment>"),
              std::string::npos);
}

// Every operation that takes a comment sends a comment of 64 wide
// characters whole: 64 euro signs of Windows-1252 are 192 bytes of UTF-8.
TEST_F(AuthorizationApi, ACommentOfSixtyFourWideCharactersIsSentWhole) {
    // One operation that takes a comment: the code it is expected to send, an answer it accepts,
    // and how to call it. A further operation is added as a new entry; the loop below needs no
    // change.
    struct Operation {
        const char *name;
        int opCode;
        std::string reply;
        std::function<ResultCode(SessionHandle, const std::string &)> send;
    };
    const std::string licenceReply =
        "<RespLicGen><ErrorCode>0</ErrorCode><License TmplName=\"T1\">LIC-1</License>"
        "</RespLicGen>";
    const Operation operations[] = {
        {"authorization code", 4, kCodeReply,
         [](SessionHandle handle, const std::string &comment) {
             AuthCall call(handle);
             call.comment = comment;
             call.commentLength = static_cast<int32_t>(comment.size());
             return call.run();
         }},
        {"licence generation", 8, licenceReply,
         [](SessionHandle handle, const std::string &comment) {
             auto info = std::make_unique<LockInfo>();
             std::memset(info.get(), 0, sizeof *info);
             info->size = ZEB_LOCK_INFO_NUMERIC_SIZE;
             info->serverLockCount = 1;
             info->serverLocks[0] = LockCode{4, 0x1F};
             // The number of elements and the count passed with them must agree, as the count
             // tells the library how many licences it may store.
             std::vector<GeneratedLicense> licenses(4);
             int32_t count = 4;
             return KVDOzebRequestLicenseGeneration(
                 handle, "AUTH-123", 8, 0, info.get(), ZEB_LOCK_INFO_NUMERIC_SIZE,
                 comment.c_str(), static_cast<int32_t>(comment.size()), licenses.data(), &count,
                 nullptr);
         }},
    };
    std::string euros;
    for (int i = 0; i < 64; ++i) euros += "\xe2\x82\xac";
    size_t requests = 0;
    for (const Operation &op : operations) {
        SCOPED_TRACE(op.name);
        answerWith(op.reply);
        // In this code page the byte 0x80 is the euro sign. The comment is 64 bytes long as the
        // caller passes it, within the limit, although its UTF-8 form has 192; the limit therefore
        // applies to the caller's text before conversion.
        zebSetCodePage(ZEB_CP_WINDOWS_1252);
        const ResultCode rc = op.send(handle_, std::string(64, '\x80'));
        // Set back before the result is asserted: a failed ASSERT leaves the function at once, and
        // the following tests would run with the wrong code page.
        zebSetCodePage(ZEB_CP_UTF8);
        ASSERT_EQ(rc, ZEB_SUCCESS);
        // The operations share one session, so the requests add up: the first round waits for one,
        // the second for two, and the newest is at the back.
        auto sentSoFar = sent(++requests);
        ASSERT_EQ(sentSoFar.size(), requests);
        EXPECT_EQ(sentSoFar.back().opCode, op.opCode);
        EXPECT_NE(sentSoFar.back().data.find("<LogComment>" + base64(euros) + "</LogComment>"),
                  std::string::npos);
    }
}

TEST_F(AuthorizationApi, FullWidthNamesOfWideCharactersAreSentWhole) {
    // A group name of 51 and a template name of 55 euro signs: 153 and 165
    // bytes of UTF-8.
    answerWith(kCodeReply);
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    AuthCall call(handle_);
    // Cleared first, so that the name ends right after its 51 characters and nothing of the
    // shorter "Group1" setup matters.
    std::memset(call.group->groupName, 0, sizeof call.group->groupName);
    std::memset(call.group->groupName, '\x80', 51);
    LicenseAttributes &first = call.group->templates[0];
    std::memset(first.templateName, 0, sizeof first.templateName);
    std::memset(first.templateName, '\x80', 55);
    const ResultCode rc = call.run();
    // Restored before the assertion, which would otherwise skip it on failure.
    zebSetCodePage(ZEB_CP_UTF8);
    ASSERT_EQ(rc, ZEB_SUCCESS);
    auto euros = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "\xe2\x82\xac";
        return text;
    };
    auto requests = sent(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].data.find("<TmplGroup name=\"" + base64(euros(51)) + "\">"),
              std::string::npos);
    EXPECT_NE(requests[0].data.find("<Tmpl name=\"" + base64(euros(55)) + "\">"),
              std::string::npos);
}

TEST_F(AuthorizationApi, ServerErrorBecomesTheLastErrorText) {
    // The "%s" in the message shows that server text is stored as it is and not taken as a format.
    // The error code 5012 is expected back unchanged as the call's result.
    answerWith("<OtherError><ErrorCode>5012</ErrorCode><ErrMsg>" +
               base64("template T1 unknown (100%s)") + "</ErrMsg></OtherError>");
    AuthCall call(handle_);
    EXPECT_EQ(call.run(), 5012);
    EXPECT_EQ(lastError(), "template T1 unknown (100%s)");
    // The buffer was filled with 'Z', so an empty string here means that it is cleared even when
    // the server reports an error.
    EXPECT_EQ(call.code[0], '\0');

    // A later success leaves the text as it was.
    answerWith(kCodeReply);
    AuthCall again(handle_);
    EXPECT_EQ(again.run(), ZEB_SUCCESS);
    EXPECT_EQ(lastError(), "template T1 unknown (100%s)");
}

TEST_F(AuthorizationApi, CodeMustFitTheCallersBuffer) {
    answerWith("<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>" + std::string(20, 'A') +
               "</AuthCode></RespAuthCode>");
    AuthCall call(handle_);
    // The code has 20 characters and needs 21 with its terminator, so 20 is the largest length
    // that fails and 21 the smallest that works.
    call.codeLength = 20;
    EXPECT_EQ(call.run(), ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));
    call.codeLength = 21;
    EXPECT_EQ(call.run(), ZEB_SUCCESS);
    EXPECT_EQ(std::string(call.code), std::string(20, 'A'));

    // Error code 0 without a code is not a success: the answer counts as invalid server data.
    answerWith("<RespAuthCode><ErrorCode>0</ErrorCode></RespAuthCode>");
    EXPECT_EQ(call.run(), ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_SERVER_DATA));
}

// Each refused argument: the code, nothing sent, the message recorded.
TEST_F(AuthorizationApi, ArgumentChecks) {
    // A good answer stands ready, so a request that slipped past a check would succeed and show up
    // both in the result and at the peer.
    answerWith(kCodeReply);
    struct Case {
        const char *what;
        std::function<void(AuthCall &)> change;
        ResultCode rc;
    };
    // The entries start from a valid call. Where two sizes are compared, both are changed to reach
    // the later check: 60 + 3800 + 3799 is 7659, one byte short of two whole templates, while the
    // two sizes still agree. In the entries about order two arguments are wrong, and the code
    // returned tells which was checked first: duration 0 with comment length 65 gives the
    // duration's code.
    const Case cases[] = {
        {"code buffer null", [](AuthCall &c) { c.nullCode = true; }, ZEB_INVALID_PARAMETER},
        {"length pointer null", [](AuthCall &c) { c.nullLength = true; }, ZEB_INVALID_PARAMETER},
        {"length 0", [](AuthCall &c) { c.codeLength = 0; }, ZEB_INVALID_PARAMETER},
        {"length 513", [](AuthCall &c) { c.codeLength = 513; }, ZEB_INVALID_PARAMETER},
        {"reference length 257", [](AuthCall &c) { c.cusRef.length = 257; }, ZEB_INVALID_PARAMETER},
        {"reference length -1", [](AuthCall &c) { c.cusRef.length = -1; }, ZEB_INVALID_PARAMETER},
        {"group null", [](AuthCall &c) { c.group.reset(); }, ZEB_INVALID_PARAMETER},
        {"group size 0", [](AuthCall &c) { c.groupSize = 0; c.group->size = 0; },
         ZEB_INVALID_PARAMETER},
        {"comment null with a length",
         [](AuthCall &c) { c.nullComment = true; c.commentLength = 1; }, ZEB_INVALID_PARAMETER},
        {"reserved 1", [](AuthCall &c) { c.reserved = 1; }, ZEB_INVALID_PARAMETER},
        {"group size differs", [](AuthCall &c) { c.groupSize -= 1; }, ZEB_INVALID_PARAMETER},
        {"activation size 23", [](AuthCall &c) { c.activationSize = 23; }, ZEB_INVALID_PARAMETER},
        {"month 13", [](AuthCall &c) { c.activation.startMonth = 13; },
         ZEB_INVALID_ACTIVATION_START},
        {"day 0", [](AuthCall &c) { c.activation.startDay = 0; }, ZEB_INVALID_ACTIVATION_START},
        {"year before the current", [](AuthCall &c) { c.activation.startYear = 2025; },
         ZEB_INVALID_ACTIVATION_START},
        {"year after 2037", [](AuthCall &c) { c.activation.startYear = 2038; },
         ZEB_INVALID_ACTIVATION_START},
        {"duration 0", [](AuthCall &c) { c.activation.duration = 0; },
         ZEB_INVALID_ACTIVATION_DURATION},
        {"duration 65536", [](AuthCall &c) { c.activation.duration = 65536; },
         ZEB_INVALID_ACTIVATION_DURATION},
        {"count 0", [](AuthCall &c) { c.activation.count = 0; }, ZEB_INVALID_ACTIVATION_COUNT},
        {"count 65536", [](AuthCall &c) { c.activation.count = 65536; },
         ZEB_INVALID_ACTIVATION_COUNT},
        {"comment length 65",
         [](AuthCall &c) { c.comment = std::string(70, 'c'); c.commentLength = 65; },
         ZEB_INVALID_PARAMETER},
        {"comment length -1", [](AuthCall &c) { c.commentLength = -1; }, ZEB_INVALID_PARAMETER},
        // found by the former, after the session was looked up
        {"41 templates", [](AuthCall &c) { c.group->templateCount = 41; }, ZEB_INVALID_PARAMETER},
        {"template size", [](AuthCall &c) { c.group->templates[1].size = 3801; },
         ZEB_INVALID_PARAMETER},
        {"activation record size",
         [](AuthCall &c) { c.activation.size = 23; }, ZEB_INVALID_PARAMETER},
        {"group size short of its templates",
         [](AuthCall &c) { c.groupSize = c.group->size = 60 + 3800 + 3799; },
         ZEB_INVALID_PARAMETER},
        // the checks in their order
        {"reserved before the activation",
         [](AuthCall &c) { c.reserved = 1; c.activation.startMonth = 13; },
         ZEB_INVALID_PARAMETER},
        {"activation size before the activation",
         [](AuthCall &c) { c.activationSize = 0; c.activation.count = 0; },
         ZEB_INVALID_PARAMETER},
        {"activation before the comment length",
         [](AuthCall &c) { c.activation.duration = 0; c.commentLength = 65; },
         ZEB_INVALID_ACTIVATION_DURATION},
        {"start before duration and count",
         [](AuthCall &c) { c.activation.startDay = 32; c.activation.duration = 0; },
         ZEB_INVALID_ACTIVATION_START},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new call for each case, so that a change made by one does not reach the next.
        AuthCall call(handle_);
        c.change(call);
        EXPECT_EQ(call.run(), c.rc);
        EXPECT_EQ(lastError(), messageOf(c.rc));
    }
    // Checked once after the loop: a request sent by any of the cases would be counted here.
    expectNothingSent();

    // The limits themselves pass, and the sequence number was not used up.
    AuthCall limits(handle_);
    limits.codeLength = 512;
    limits.cusRef.length = 0;
    // 31 February passes: the day is limited to 1 to 31 but not compared with the length of the
    // month. 65535 is the greatest duration and count, as 65536 is refused above.
    limits.activation = ActivationInfo{ZEB_ACTIVATION_SIZE, 31, 2, 2027, 65535, 65535};
    limits.comment = std::string(64, 'm');
    limits.commentLength = 64;
    EXPECT_EQ(limits.run(), ZEB_SUCCESS);
    auto requests = sent(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].seqNum, 1);
    // A reference that is given but has length 0 still produces its element, with nothing in it.
    EXPECT_NE(requests[0].data.find("<CusRef></CusRef>"), std::string::npos);
}

TEST_F(AuthorizationApi, ArgumentsAreCheckedBeforeTheSessionIsLookedUp) {
    // A handle that belongs to no session. Together with a wrong argument, the code returned shows
    // which of the two is looked at first.
    AuthCall bad(handle_ + 1);
    bad.reserved = 1;
    EXPECT_EQ(bad.run(), ZEB_INVALID_PARAMETER);
    AuthCall unknown(handle_ + 1);
    EXPECT_EQ(unknown.run(), ZEB_INVALID_HANDLE);
    // the former's own checks come after the look-up
    unknown.group->templateCount = 41;
    EXPECT_EQ(unknown.run(), ZEB_INVALID_HANDLE);
    expectNothingSent();
    EXPECT_EQ(lastError(), "");  // other handles leave this session alone
}

// A template group whose body would not fit its request is refused, not
// sent without the parts that did not fit.
TEST_F(AuthorizationApi, BodyTooLargeIsNotSent) {
    answerWith(kCodeReply);
    AuthCall call(handle_);
    // 40 is the greatest number of templates accepted, so the refusal comes from the size of the
    // body and not from the count. The attribute texts alone make 40 * 300 = 12000 characters,
    // before tags and names.
    call.group->templateCount = 40;
    for (int i = 0; i < 40; ++i) {
        LicenseAttributes &t = call.group->templates[i];
        // Templates from the third on have only been zeroed so far and need initialising before an
        // attribute is set; the first also loses its earlier attributes. The size follows for the
        // reason given in vectorGroup().
        KVDOzebInitLicenseAttributes(&t);
        t.size = ZEB_TEMPLATE_SIZE;
        std::strcpy(t.templateName, "T");
        ASSERT_EQ(setText(t, ATTR_PLAIN_VENDOR_INFO, std::string(300, 'p')), ZEB_SUCCESS);
    }
    EXPECT_EQ(call.run(), ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));
    expectNothingSent();
}

// ---- KVDOzebGetAuthorizationList ----------------------------------------------

TEST_F(AuthorizationApi, ListsAuthorizationCodes) {
    answer([](int opCode, const std::string &) {
        return opCode == 14 ? listReply(3, 57) : std::string();
    });
    auto list = std::make_unique<AuthorizationList>();
    // Filled with 0x55, so that the zeros checked below must come from the call.
    std::memset(list.get(), 0x55, sizeof *list);
    int32_t count = 20;
    ASSERT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 6, list.get(), 3, &count, 0),
              ZEB_SUCCESS);
    // The count goes both ways: the number asked for on entry, 20, and the server's total on
    // return. It may exceed the codes delivered, here 3, so a caller must take their number from
    // codeCount.
    EXPECT_EQ(count, 57);
    EXPECT_EQ(list->size, ZEB_AUTH_LIST_SIZE);
    EXPECT_EQ(list->codeCount, 3);
    EXPECT_STREQ(list->codes[0], "CODE-0");
    EXPECT_STREQ(list->codes[2], "CODE-2");
    // The slots behind the three codes are checked over their full 129 bytes, not just for an
    // empty first character.
    for (int i = 3; i < 20; ++i)
        for (int j = 0; j < 129; ++j) ASSERT_EQ(list->codes[i][j], '\0') << i << " " << j;

    // Count 0 asks without the get flag; without a list only the total
    // comes back.
    count = 0;
    ASSERT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 6, nullptr, 0, &count, 77),
              ZEB_SUCCESS);
    EXPECT_EQ(count, 57);

    auto requests = sent(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].opCode, 14);
    EXPECT_EQ(requests[0].seqNum, 1);
    EXPECT_EQ(requests[0].data, vectorBody("ReqAuthorizationList: count 20"));
    EXPECT_EQ(requests[1].seqNum, 2);
    EXPECT_EQ(requests[1].data, vectorBody("ReqAuthorizationList: count 0"));
}

TEST_F(AuthorizationApi, ListReferenceIsReadNoFurtherThanItsLength) {
    answerWith(listReply(0, 0));
    int32_t count = 1;
    // The 'X' directly behind the six characters would change the encoded reference if the library
    // read past the given length.
    const char reference[] = {'c', 'u', 's', 't', '-', '9', 'X'};  // no terminator
    ASSERT_EQ(KVDOzebGetAuthorizationList(handle_, reference, 6, nullptr, 0, &count, 0),
              ZEB_SUCCESS);
    const std::string full(256, 'r');
    // Set again because the first call replaced it with the answer's total of 0.
    count = 1;
    ASSERT_EQ(KVDOzebGetAuthorizationList(handle_, full.data(), 256, nullptr, 0, &count, 0),
              ZEB_SUCCESS);
    auto requests = sent(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].data.find("<CusRef>" + base64("cust-9") + "</CusRef>"),
              std::string::npos);
    EXPECT_NE(requests[1].data.find("<CusRef>" + base64(full) + "</CusRef>"), std::string::npos);
}

TEST_F(AuthorizationApi, ListArgumentChecks) {
    answerWith(listReply(1, 1));
    AuthorizationList list;
    // One more than the 20 codes a list has room for.
    int32_t count = 21;
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 6, &list, 0, &count, 0),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_PARAMETER));
    // Back to a valid count, so that each call below has a single wrong argument.
    count = 1;
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 6, &list, 0, nullptr, 0),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, nullptr, 6, &list, 0, &count, 0),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 0, &list, 0, &count, 0),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 257, &list, 0, &count, 0),
              ZEB_INVALID_PARAMETER);
    // the count is checked before the session is looked up
    count = 21;
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_ + 1, "cust-9", 6, &list, 0, &count, 0),
              ZEB_INVALID_PARAMETER);
    // The greatest valid count passes its check, and the unknown handle is now what is reported.
    count = 20;
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_ + 1, "cust-9", 6, &list, 0, &count, 0),
              ZEB_INVALID_HANDLE);
    expectNothingSent();
}

TEST_F(AuthorizationApi, ListFailuresAndServerErrors) {
    auto list = std::make_unique<AuthorizationList>();
    int32_t count = 20;
    // One code more than the list can hold: the answer is refused as a whole instead of being cut
    // to 20.
    answerWith(listReply(21, 21));
    std::memset(list.get(), 0x55, sizeof *list);
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 6, list.get(), 0, &count, 0),
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_SERVER_DATA));
    // The list was cleared before the answer was read.
    EXPECT_EQ(list->size, ZEB_AUTH_LIST_SIZE);
    EXPECT_EQ(list->codeCount, 0);

    answerWith("<OtherError><ErrorCode>3001</ErrorCode><ErrMsg>" + base64("no such customer") +
               "</ErrMsg></OtherError>");
    // A value that differs from the earlier 20 and 21, so that finding it again below shows that a
    // server error leaves the caller's count alone.
    count = 4;
    EXPECT_EQ(KVDOzebGetAuthorizationList(handle_, "cust-9", 6, list.get(), 0, &count, 0), 3001);
    EXPECT_EQ(lastError(), "no such customer");
    EXPECT_EQ(count, 4);
    EXPECT_EQ(list->size, ZEB_AUTH_LIST_SIZE);
    EXPECT_EQ(list->codeCount, 0);
}

}  // namespace
