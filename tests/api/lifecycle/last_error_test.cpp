// KVDOzebGetLastErrorMessage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/lifecycle.h"
#include "core/session_table.h"
#include "dwipapi32w.h"
#include "platform/alloc.h"

namespace {

// Checks how the export copies a session's stored error text into a caller's buffer and which
// calls change that text. The fixture initialises the library, lists a zeroed record and keeps
// both its pointer and its handle, so a test can write the text directly and read it back through
// the export. Tear-down removes the session before the cleanup, because a cleanup with a session
// listed does nothing.
class LastError : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(wZEBInitLibrary(), ZEB_SUCCESS);
        record_ = zebNewZeroed<SessionRecord>().release();
        record_->size = sizeof(SessionRecord);
        ASSERT_EQ(wZEBAddSessionToTable(record_, &handle_), ZEB_SUCCESS);
    }
    void TearDown() override {
        wZEBRemoveSessionFromTable(handle_);
        wZEBCleanupLibrary();
    }
    void setText(const std::string &text) {
        // Clearing the whole field first keeps the tail of a longer text from showing behind a
        // shorter one; text must fit the field.
        std::memset(record_->lastErrorText, 0, sizeof record_->lastErrorText);
        std::memcpy(record_->lastErrorText, text.data(), text.size());
    }

    SessionRecord *record_ = nullptr;
    SessionHandle handle_ = 0;
    char buffer_[600];
};

TEST_F(LastError, ANewSessionHasAnEmptyText) {
    std::memset(buffer_, 'x', sizeof buffer_);
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, buffer_, 100, 0), ZEB_SUCCESS);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer_[i], '\0') << i;  // every byte of length
    EXPECT_EQ(buffer_[100], 'x');
}

TEST_F(LastError, CutsToLengthMinusOne) {
    const std::string forty = "0123456789012345678901234567890123456789";
    setText(forty);
    std::memset(buffer_, 'x', sizeof buffer_);
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, buffer_, 10, 0), ZEB_SUCCESS);
    EXPECT_STREQ(buffer_, "012345678");
    EXPECT_EQ(buffer_[10], 'x');

    // Length 1 has room for the terminator alone, and 41 is the shortest length that takes all
    // forty characters.
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, buffer_, 1, 0), ZEB_SUCCESS);
    EXPECT_STREQ(buffer_, "");
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, buffer_, 41, 0), ZEB_SUCCESS);
    EXPECT_EQ(std::string(buffer_), forty);
}

TEST_F(LastError, LengthsFrom1To512) {
    setText(std::string(512, 'z'));
    std::memset(buffer_, 'x', sizeof buffer_);
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, buffer_, 512, 0), ZEB_SUCCESS);
    EXPECT_EQ(std::string(buffer_), std::string(511, 'z'));
    EXPECT_STREQ(record_->lastErrorText, std::string(512, 'z').c_str());  // reading keeps it

    std::memset(buffer_, 'x', sizeof buffer_);
    // 513 is refused although the buffer has 600 bytes, so the limit is the call's own. The text
    // is set anew each round because the refusal replaces it.
    for (int length : {513, 0, -1}) {
        setText("earlier failure");
        EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, buffer_, length, 0), ZEB_INVALID_PARAMETER) << length;
        EXPECT_STREQ(record_->lastErrorText, "Invalid parameter(s).");
        EXPECT_EQ(buffer_[0], 'x');  // untouched
    }
    setText("earlier failure");
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_, nullptr, 100, 0), ZEB_INVALID_PARAMETER);
    EXPECT_STREQ(record_->lastErrorText, "Invalid parameter(s).");
}

TEST_F(LastError, UnknownHandles) {
    setText("mine");
    std::memset(buffer_, 'x', sizeof buffer_);
    // One session is listed, so the next number names none.
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_ + 1, buffer_, 20, 0), ZEB_INVALID_HANDLE);
    EXPECT_EQ(buffer_[0], '\0');
    // A bad length is reported ahead of the unknown handle.
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle_ + 1, buffer_, 600, 0), ZEB_INVALID_PARAMETER);
    EXPECT_STREQ(record_->lastErrorText, "mine");  // another session's text is not touched
}

TEST(LastErrorUninitialised, UnknownHandleBeforeInit) {
    // An earlier test may have left the library up; the result is ignored because a cleanup with
    // nothing to undo returns an error.
    wZEBCleanupLibrary();
    char buffer[16];
    EXPECT_EQ(KVDOzebGetLastErrorMessage(1, buffer, sizeof buffer, 0), ZEB_INVALID_HANDLE);
    EXPECT_EQ(KVDOzebGetLastErrorMessage(1, nullptr, 0, 0), ZEB_INVALID_PARAMETER);
}

}  // namespace
