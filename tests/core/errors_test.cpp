// Message texts of the result codes and the recording of failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/session_table.h"
#include "platform/alloc.h"
#include "support/mutex_namespace.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/messages.h"

namespace {

// Checks how a result code becomes text and where that text goes. The text tests compare whole
// strings obtained through messageOf or probe the buffer call byte by byte, and they need no
// session. The recording tests use a fixture that sets up the session table before each test and
// frees it afterwards, so a handle and its record are good only within one test. There the code
// passed in must come back unchanged, while the text lands in the record of a listed session, in
// the trace, or both.
const zebtest::MutexNamespace *const kEnvironment = zebtest::addMutexNamespace("core_errors");

using zebtest::messageOf;

TEST(ErrorMessage, EveryLibraryCodeHasItsText) {
    const std::vector<std::pair<ResultCode, std::string>> table = {
        {10001, "Invalid handle."},
        {10002, "Invalid authentication id."},
        {10003, "Insufficient resources available, possibly out of memory."},
        {10004, "Resources are not available, possibly busy with other tasks."},
        {10005, "File not found.\n"},
        {10006, "Failure occurred while reading the file."},
        {10007, "Failure occurred while closing the file."},
        {10008, "Invalid xml format."},
        {10009, "Insufficient buffer size."},
        {10010, "Invalid template field."},
        {10011, "Wrong data type."},
        {10012, "Invalid date."},
        {10013, "Invalid local request locking criteria format."},
        {10014, "Invalid index value."},
        {10015, "Invalid data is received from server."},
        {10016, "Unknown host."},
        {10017, "Socket error."},
        {10018, "Undefined protocol"},
        {10019, "Unable to contact the server. Probably server is not running."},
        {10020, "Failure occurred while sending data to server."},
        {10021, "Wrong read data size."},
        {10022, "Select failed."},
        {10023, "Failure occurred while sending data to server."},
        {10024, "Library initialization failed."},
        {10025, "Library cleanup failed."},
        {10026, "Invalid parameter(s)."},
        {10027, "Invalid activation start date."},
        {10028, "Invalid activation duration."},
        {10029, "Invalid activation count."},
        {10030, "Failed."},
        {10031, "Internal error."},
        {10032, "Library is not initialized."},
        {10033, "Server has not responded for quite sometime. You may need to \n"
                "adjust timeout value according to network speed."},
        {10034, "Language specified is not supported"},
    };
    // The comparison is exact, so the trailing newline of 10005 and the missing full stops of
    // 10018 and 10034 belong to the expected result. 10020 and 10023 share one text, which means a
    // text can't be mapped back to a single code.
    for (const auto &[code, text] : table) EXPECT_EQ(messageOf(code), text) << code;
}

TEST(ErrorMessage, CodesWithoutTextGiveUnknownError) {
    // 10000 and 10035 sit directly outside the table's range of 10001 to 10034, so they catch a
    // bound that is off by one. The two INT32 limits catch an index calculation that overflows.
    for (ResultCode code : {0, 10035, 10036, 10000, 9999, -1, 1, 20001, INT32_MIN, INT32_MAX})
        EXPECT_EQ(messageOf(code), "Unknown error.") << code;
}

TEST(ErrorMessage, CutsToLengthAndClearsTheRest) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    // A length of 1 leaves room for the terminator alone, and the call still returns 1: cutting
    // the text is not a failure.
    EXPECT_EQ(wZEBGetErrorMessage(ZEB_INVALID_HANDLE, buffer, 1), 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');  // nothing beyond length

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(wZEBGetErrorMessage(ZEB_INVALID_HANDLE, buffer, 5), 1);
    // Length 5 holds four characters and the terminator at index 4, so index 5 must keep its
    // filler.
    EXPECT_STREQ(buffer, "Inva");
    EXPECT_EQ(buffer[5], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(wZEBGetErrorMessage(ZEB_FAILED, buffer, 20), 1);
    EXPECT_STREQ(buffer, "Failed.");
    // "Failed." fills indexes 0 to 6. The rest of the given length, 7 to 19, must be zeroed, not
    // just the first byte after the text.
    for (int i = 7; i < 20; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[20], 'x');
}

TEST(ErrorMessage, RefusesAMissingBufferOrLength) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(wZEBGetErrorMessage(ZEB_FAILED, nullptr, 10), 0);
    EXPECT_EQ(wZEBGetErrorMessage(ZEB_FAILED, buffer, 0), 0);
    EXPECT_EQ(wZEBGetErrorMessage(ZEB_FAILED, buffer, -5), 0);
    // Checked after both the zero and the negative length, so neither refusal may write even a
    // terminator.
    EXPECT_EQ(buffer[0], 'x');
}

class RecordError : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS); }
    void TearDown() override { wZEBFreeSessionTable(); }

    // Lists a zeroed record and passes its ownership to the table; the caller gets a borrowed
    // pointer that dies with wZEBFreeSessionTable. The check on the add is an EXPECT because a
    // fatal ASSERT can't be used in a function that returns a value.
    SessionHandle addSession(SessionRecord **out) {
        SessionRecord *record = zebNewZeroed<SessionRecord>().release();
        record->size = sizeof(SessionRecord);
        SessionHandle handle = 0;
        EXPECT_EQ(wZEBAddSessionToTable(record, &handle), ZEB_SUCCESS);
        *out = record;
        return handle;
    }
};

TEST_F(RecordError, StoresTheTextOfAListedSessionAndReturnsTheCode) {
    SessionRecord *record = nullptr;
    SessionHandle handle = addSession(&record);
    // With the field full of 'y', the string comparison below passes only if the call writes its
    // own terminator.
    std::memset(record->lastErrorText, 'y', sizeof record->lastErrorText);  // no terminator
    EXPECT_EQ(wZEBRecordError(handle, ZEB_SOCKET_ERROR), ZEB_SOCKET_ERROR);
    EXPECT_STREQ(record->lastErrorText, "Socket error.");

    // A server code has no text of the library's own.
    EXPECT_EQ(wZEBRecordError(handle, 4711), 4711);
    EXPECT_STREQ(record->lastErrorText, "Unknown error.");
}

TEST_F(RecordError, OtherHandlesAreTracedOnly) {
    SessionRecord *record = nullptr;
    SessionHandle handle = addSession(&record);
    // Only one session was added, so handle + 1 is not listed. The code must still come back, and
    // the listed neighbour must not receive the text.
    EXPECT_EQ(wZEBRecordError(handle + 1, ZEB_NO_SERVER), ZEB_NO_SERVER);
    EXPECT_EQ(wZEBTraceError(ZEB_NO_SERVER), ZEB_NO_SERVER);
    EXPECT_STREQ(record->lastErrorText, "");
    // This releases the record too, so it must not be read from here on. The free in TearDown then
    // finds no table, which is allowed.
    wZEBFreeSessionTable();
    EXPECT_EQ(wZEBRecordError(handle, ZEB_FAILED), ZEB_FAILED);  // no table at all
}

TEST_F(RecordError, TracesTheMessage) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    SessionRecord *record = nullptr;
    SessionHandle handle = addSession(&record);
    wZEBRecordError(handle, ZEB_SERVER_TIMEOUT);
    wZEBTraceError(ZEB_UNKNOWN_HOST);
    // Tracing is switched off and freed before the log is read, so the searches run on a finished
    // file.
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    std::string log = dir.readFile("zebtrace.log");
    // The leading "] " ties the match to the start of an entry's message, and the newline inside
    // the text must reach the log as it is.
    EXPECT_NE(log.find("] Server has not responded for quite sometime. You may need to \nadjust"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] Unknown host."), std::string::npos) << log;
}

}  // namespace
