// Licence generation and the three queries through the exports, on a
// session opened against the scripted peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/session_table.h"
#include "dwipapi32w.h"
#include "protect/base64.h"
#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "api/api_session.h"
#include "support/peer/answers.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"
#include "support/vectors.h"
#include "support/mutex_namespace.h"
#include "support/messages.h"

namespace {

// A global environment's SetUp runs once, before the first test of the program, so the namespace
// also covers the test that doesn't use the fixture.
class MutexNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        zebtest::MutexNamespace("api_license").apply();
    }
};
// Registration happens during static initialization, ahead of the test run. googletest takes
// ownership of the object, so nothing here deletes it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new MutexNamespace);

using api::kUser;
using api::kPassword;
const char *const kSessionId = "SID-42";
using api::kServerSalt;

using zebtest::messageOf;

// Fills a fixed-width field and pads it with zeros: "site-1" in 17 bytes leaves 11 zeros after it.
// Longer text is cut at width, and a text of exactly width bytes has no terminating zero.
void setText(char *field, size_t width, const std::string &text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width));
}

// Both strings go into the XML unescaped, so callers must pass text without markup characters.
std::string licenseElement(const std::string &text, const std::string &name) {
    return "<License TmplName=\"" + name + "\">" + text + "</License>";
}

// A session opened through the export against a peer that answers each
// operation with reply(opCode) unless a test sets one reply for all.
class LicenseApiTest : public ::testing::Test {
protected:
    // The order matters: the peer must be serving before its port is written to the configuration,
    // and the configuration must exist before the session is opened. The lambda reads the fixture
    // at request time, so a test can change reply_ after the session is open.
    void SetUp() override {
        peer_.serveSession(kUser, kPassword, kSessionId, kServerSalt,
                           [this](int opCode, const std::string &) { return answer(opCode); });
        api::writeConfig(dir_, peer_.port());
        ASSERT_EQ(api::openSession(&handle_), ZEB_SUCCESS);
    }
    // googletest calls this even when the assertion in SetUp failed; handle_ may then still be 0,
    // and the result of closing is deliberately not checked.
    void TearDown() override { KVDOzebCloseSession(handle_); }

    // A non-empty reply_ wins for every operation code, which lets a test send one operation the
    // body of another. Clearing it brings back the per-operation answers.
    std::string answer(int opCode) {
        if (!reply_.empty()) return reply_;
        switch (opCode) {
        case 8:
            return "<RespLicGen><ErrorCode>0</ErrorCode>" + licenseElement("LIC-A", "T1") +
                   licenseElement("LIC-B", "T2") + "</RespLicGen>";
        default:
            return zebtest::queryAnswer(opCode);
        }
    }

    // EXPECT is used because ASSERT can't be used in a function that returns a value. The buffer
    // starts zeroed, so it reads as an empty string if the call writes nothing.
    std::string lastError() const {
        char text[512] = {0};
        EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, text, sizeof text, 0), ZEB_SUCCESS);
        return text;
    }

    // The call takes the size by address, so the by-value parameter gives it a variable of its
    // own. This argument is separate from info->size, which the caller must set as well.
    ResultCode lockSelector(LockSelectorInfo *info, int32_t infoSize = 40) {
        return KVDOzebRequestLockSelector(handle_, "AUTH-123", 8, 0, info, &infoSize, 0);
    }

    ScopedTempDir dir_;
    ScriptedPeer peer_;
    std::string reply_;  // set only between requests: the peer reads it
    SessionHandle handle_ = 0;
};

// The values must stay in step with the vector "ReqLicGen, numeric layout", because the body sent
// is compared with it as a whole. Zeroing the record first keeps the unused entries from holding
// stray data.
std::unique_ptr<LockInfo> vectorNumericInfo() {
    auto info = std::make_unique<LockInfo>();
    std::memset(info.get(), 0, sizeof *info);
    info->size = ZEB_LOCK_INFO_NUMERIC_SIZE;
    info->serverLockCount = 1;
    info->serverLocks[0] = LockCode{4, 0x1F};
    info->clientLockCount = 1;
    info->clientLocks[0] = LockCode{0x10, 0xdeadbeef};
    info->siteLicenseCount = 1;
    setText(info->siteLicenses[0], 17, "site-1");
    return info;
}

// Same role as vectorNumericInfo, but for the vector "ReqLicGen, text layout". Here each lock code
// is text in a 24-byte field: "ABCD EFGH" takes 9 bytes and 15 zeros follow.
std::unique_ptr<LockInfoText> vectorTextInfo() {
    auto info = std::make_unique<LockInfoText>();
    std::memset(info.get(), 0, sizeof *info);
    info->size = ZEB_LOCK_INFO_TEXT_SIZE;
    info->serverLockCount = 1;
    info->serverLocks[0].lockCriteria = 4;
    setText(info->serverLocks[0].lockCode, 24, "ABCD EFGH");
    info->clientLockCount = 1;
    info->clientLocks[0].lockCriteria = 0x20;
    setText(info->clientLocks[0].lockCode, 24, "*1ABC");
    return info;
}

// The length is carried beside the bytes, so "cust-9" gives 6. Unlike setText nothing is cut here:
// the text must fit in data.
CustomerReference reference(const std::string &text) {
    CustomerReference r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.data, text.data(), text.size());
    r.length = static_cast<int32_t>(text.size());
    return r;
}

// The calls below must keep the order of the expected table, since requests are matched to it by
// position and their sequence numbers have to follow on from each other.
TEST_F(LicenseApiTest, RequestsCarryTheVectorBodiesInSequence) {
    std::vector<GeneratedLicense> licenses(4);
    // count goes in as the capacity of the array and comes back as the number of licences filled:
    // 4 in, 2 out.
    int32_t count = 4;
    auto numeric = vectorNumericInfo();
    CustomerReference ref = reference("cust-9");
    ASSERT_EQ(KVDOzebRequestLicenseGeneration(handle_, "AUTH-123", 8, 0, numeric.get(), 280,
                                              "first order", 11, licenses.data(), &count, &ref),
              ZEB_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(licenses[0].license, "LIC-A");
    EXPECT_STREQ(licenses[0].templateName, "T1");
    EXPECT_STREQ(licenses[1].license, "LIC-B");
    EXPECT_STREQ(licenses[1].templateName, "T2");

    auto text = vectorTextInfo();
    count = 2;
    ASSERT_EQ(KVDOzebRequestLicenseGeneration(handle_, "AUTH-123", 8, 0, text.get(), 640, nullptr,
                                              0, licenses.data(), &count, nullptr),
              ZEB_SUCCESS);

    // All lock counts stay zero, and the request is still accepted. Only the record's size is set,
    // to the same 280 that is passed as the size argument.
    LockInfo none;
    std::memset(&none, 0, sizeof none);
    none.size = 280;
    count = 2;
    ASSERT_EQ(KVDOzebRequestLicenseGeneration(handle_, "A", 1, 0, &none, 280, nullptr, 0,
                                              licenses.data(), &count, nullptr),
              ZEB_SUCCESS);

    LockSelectorInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = 40;
    ASSERT_EQ(lockSelector(&info), ZEB_SUCCESS);
    // size works both ways: it goes in as 40 and comes back as 276. A record that has been filled
    // once can't be passed again unchanged.
    EXPECT_EQ(info.size, 276);
    EXPECT_EQ(info.NumSrvLocks, 1);
    EXPECT_EQ(info.srvReqd, 31);
    EXPECT_EQ(info.srvFloat, 6);
    EXPECT_EQ(info.srvMin, 16);
    EXPECT_EQ(info.NumClLocks, 3);
    EXPECT_EQ(info.clReqd, 3);
    EXPECT_EQ(info.clFloat, 2);
    EXPECT_EQ(info.clMin, 1);
    EXPECT_EQ(info.NumSubnets, 2);

    int32_t total = 0, group = 0;
    ASSERT_EQ(KVDOzebGetLicenseCount(handle_, "Group1", 6, &total, &group, 0), ZEB_SUCCESS);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(group, 3);

    int32_t activations = 0;
    ASSERT_EQ(KVDOzebRequestActivationCount(handle_, "AUTH-123", 8, &activations, 0), ZEB_SUCCESS);
    EXPECT_EQ(activations, 5);
    EXPECT_EQ(lastError(), "");

    // Seven requests are the one that opened the session, at index 0, and the six calls made
    // above.
    auto requests = peer_.requests(7);
    ASSERT_EQ(requests.size(), 7u);
    struct Expected {
        int opCode;
        std::string body;
    } expected[] = {
        {8, vectorBody("ReqLicGen, numeric layout")},
        {8, vectorBody("ReqLicGen, text layout")},
        {8, vectorBody("ReqLicGen with no lock codes")},
        {6, vectorBody("ReqLockSel")},
        {10, vectorBody("ReqLicCount")},
        {12, vectorBody("ReqActivation")},
    };
    // expected[i] belongs to requests[i + 1] because the opening request has no entry in the
    // table. For i = 0 the sequence check therefore compares the first generation request with the
    // opening one.
    for (size_t i = 0; i < 6; ++i) {
        const PeerRequest &r = requests[i + 1];
        EXPECT_TRUE(r.decoded) << i;
        EXPECT_TRUE(r.checkOk) << i;
        EXPECT_EQ(r.opCode, expected[i].opCode) << i;
        EXPECT_EQ(r.data, expected[i].body) << i;
        EXPECT_EQ(r.sessionId, kSessionId) << i;
        EXPECT_EQ(r.lang, "en-US") << i;
        // Every request of the session carries the next number.
        EXPECT_EQ(r.seqNum, requests[i].seqNum + 1) << i;
    }
    // One connection for the whole session.
    EXPECT_EQ(peer_.connections(), 1);
}

// One session is used throughout, and its error text stays until another failure replaces it. Each
// text check thus depends on the steps before it, so reordering them can change what lastError
// returns.
TEST_F(LicenseApiTest, EachKindOfFailureBecomesTheLastErrorText) {
    std::vector<GeneratedLicense> licenses(3);
    auto numeric = vectorNumericInfo();

    // A refused argument; a later success leaves the text in place.
    int32_t count = 3;
    // The record is the valid numeric one; only the size argument, 300 instead of 280, is wrong.
    EXPECT_EQ(KVDOzebRequestLicenseGeneration(handle_, "AUTH-123", 8, 0, numeric.get(), 300, nullptr,
                                              0, licenses.data(), &count, nullptr),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_PARAMETER));
    LockSelectorInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = 40;
    // Only the size argument is wrong here, and the refusal leaves info.size at 40, which is why
    // the same record is accepted by the next call.
    EXPECT_EQ(lockSelector(&info, 41), ZEB_INVALID_PARAMETER);
    ASSERT_EQ(lockSelector(&info), ZEB_SUCCESS);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_PARAMETER));
    // The filled record must be given 40 again.
    EXPECT_EQ(lockSelector(&info), ZEB_INVALID_PARAMETER);

    // The server's own code and message.
    reply_ = "<OtherError><ErrorCode>1203</ErrorCode><ErrMsg>" +
             base64("Authorization code expired.") + "</ErrMsg></OtherError>";
    count = 3;
    // The server's code 1203 is returned as it is, and the base64 message comes back decoded.
    // count goes from 3 to 0, so a caller won't read licences that were not issued.
    EXPECT_EQ(KVDOzebRequestLicenseGeneration(handle_, "AUTH-123", 8, 0, numeric.get(), 280,
                                              nullptr, 0, licenses.data(), &count, nullptr),
              1203);
    EXPECT_EQ(lastError(), "Authorization code expired.");
    EXPECT_EQ(count, 0);

    // More licences than the array holds.
    reply_ = "<RespLicGen><ErrorCode>0</ErrorCode>" + licenseElement("1", "T") +
             licenseElement("2", "T") + licenseElement("3", "T") + "</RespLicGen>";
    // The limit is the count passed in, not the vector's real length: the vector has room for all
    // three licences, but the call is told 2.
    count = 2;
    EXPECT_EQ(KVDOzebRequestLicenseGeneration(handle_, "AUTH-123", 8, 0, numeric.get(), 280,
                                              nullptr, 0, licenses.data(), &count, nullptr),
              ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));

    // A body of another operation.
    reply_ = "<RespActivation><ErrorCode>0</ErrorCode><activationCount>1</activationCount>"
             "</RespActivation>";
    // The answers would be counts, so -1 shows whether the failed call wrote to its output.
    int32_t total = -1, group = -1;
    EXPECT_EQ(KVDOzebGetLicenseCount(handle_, "Group1", 6, &total, &group, 0), ZEB_INVALID_XML);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_XML));
    // A body cut short makes the whole message ill-formed: the envelope's
    // check refuses it before the parser sees it.
    reply_ = "<RespLicGen><ErrorCode>0</ErrorCode><License TmplName=\"T\">abc";
    // In contrast to the server's error, which sets count to 0, a message refused at the envelope
    // leaves the 3 untouched.
    count = 3;
    EXPECT_EQ(KVDOzebRequestLicenseGeneration(handle_, "AUTH-123", 8, 0, numeric.get(), 280,
                                              nullptr, 0, licenses.data(), &count, nullptr),
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(count, 3);

    // Data the parser refuses.
    reply_ = "<RespActivation><ErrorCode>0x1</ErrorCode><activationCount>1</activationCount>"
             "</RespActivation>";
    // This body is well formed and belongs to the right operation, so it gets as far as the
    // parser, which doesn't take 0x1 as an error code.
    int32_t activations = -1;
    EXPECT_EQ(KVDOzebRequestActivationCount(handle_, "AUTH-123", 8, &activations, 0),
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(lastError(), messageOf(ZEB_INVALID_SERVER_DATA));
    // Needed for the last call of this test, which expects the default activation answer of 5.
    reply_.clear();

    // The exchange's failure: a server that stays silent, with waits that
    // are polls.
    SessionRecord *record = nullptr;
    // The pointer leads to the session's record in the table, so changing the timeout through it
    // affects the exchanges that follow on this handle.
    ASSERT_EQ(wZEBGetSessionInfoFromTable(handle_, &record), ZEB_SUCCESS);
    record->timeoutMinutes = 0;
    peer_.script(replySilence());
    EXPECT_EQ(KVDOzebRequestActivationCount(handle_, "AUTH-123", 8, &activations, 0),
              ZEB_SERVER_TIMEOUT);
    EXPECT_EQ(lastError(), messageOf(ZEB_SERVER_TIMEOUT));
    // With a non-zero timeout and the silent reply used up, the same handle works again: a timeout
    // doesn't end the session.
    record->timeoutMinutes = 1;
    EXPECT_EQ(KVDOzebRequestActivationCount(handle_, "AUTH-123", 8, &activations, 0), ZEB_SUCCESS);
    EXPECT_EQ(activations, 5);
}

TEST_F(LicenseApiTest, UnknownHandleIsRefused) {
    // The fixture opened only handle_, so its successor is a handle this test never received. The
    // other arguments are valid, which leaves the handle as the reason for each refusal.
    const SessionHandle other = handle_ + 1;
    std::vector<GeneratedLicense> licenses(1);
    int32_t count = 1;
    auto numeric = vectorNumericInfo();
    EXPECT_EQ(KVDOzebRequestLicenseGeneration(other, "AUTH-123", 8, 0, numeric.get(), 280, nullptr,
                                              0, licenses.data(), &count, nullptr),
              ZEB_INVALID_HANDLE);
    LockSelectorInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = 40;
    const int32_t size = 40;
    EXPECT_EQ(KVDOzebRequestLockSelector(other, "AUTH-123", 8, 0, &info, &size, 0),
              ZEB_INVALID_HANDLE);
    int32_t a = 0, b = 0;
    EXPECT_EQ(KVDOzebGetLicenseCount(other, "Group1", 6, &a, &b, 0), ZEB_INVALID_HANDLE);
    EXPECT_EQ(KVDOzebRequestActivationCount(other, "AUTH-123", 8, &a, 0), ZEB_INVALID_HANDLE);
    // Nothing but the opening request reached the server; the session's
    // text is not touched by failures of another handle.
    EXPECT_EQ(peer_.requests(2, 200).size(), 1u);
    EXPECT_EQ(lastError(), "");
}

// With no library set up at all, every handle is unknown.
TEST(LicenseApiWithoutSession, UnknownHandleBeforeAnyOpen) {
    // This is a plain TEST, so the fixture's SetUp doesn't run and no session is opened here. The
    // arguments besides the handle are the valid ones used above.
    int32_t a = 0, b = 0;
    EXPECT_EQ(KVDOzebGetLicenseCount(1, "Group1", 6, &a, &b, 0), ZEB_INVALID_HANDLE);
    EXPECT_EQ(KVDOzebRequestActivationCount(1, "AUTH-123", 8, &a, 0), ZEB_INVALID_HANDLE);
}

}  // namespace
