/*
 * Checks the trace facility: its levels, the exact bytes of the log file, the message box used
 * when the file cannot be, and the named mutex that guards it all. A fixture replaces the clock
 * and the message box with recorders and fixed values, so that outputs can be compared as whole
 * strings. The level lives in the process and survives freeing the trace, but reading or changing
 * it needs the mutex, so initialisation comes first. Single tests also swap the file calls or the
 * allocator's behaviour to force failures.
 */
#include "trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/named_mutex.h"
#include "support/mutex_namespace.h"
#include "support/tempdir.h"
#include "support/child_process.h"

namespace {

// Kept in a pointer because one test switches to another namespace and has to come back to this
// one.
zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("tt");

struct LocalFields {
    int year, month, day, hour, minute, second;
};
// The local time that the fake clock reports; tests may change it between entries.
LocalFields gNow;

// The value does not matter for the stamps, since the local time functions here ignore their
// argument.
int64_t fixedCalendar() { return 1167815107; }
bool fixedLocalTime(int64_t, struct tm *out) {
    *out = {};
    // struct tm counts years from 1900 and months from 0, so 2007 and January are stored as 107
    // and 0.
    out->tm_year = gNow.year - 1900;
    out->tm_mon = gNow.month - 1;
    out->tm_mday = gNow.day;
    out->tm_hour = gNow.hour;
    out->tm_min = gNow.minute;
    out->tm_sec = gNow.second;
    return true;
}
bool failingLocalTime(int64_t, struct tm *) { return false; }

const ZebClockTable kFixedClock = {fixedCalendar, fixedLocalTime, nullptr, nullptr, nullptr};

struct Box {
    std::string text, caption;
};
// Every message box shown since the last clear, in order. The recorder takes the place of a real
// box, which would wait for a user.
std::vector<Box> gBoxes;
void recordBox(const char *text, const char *caption) { gBoxes.push_back({text, caption}); }

// The entry prefix at the fixture's time, 9:05:07 on 3 January 2007.
const std::string kPrefix = "\n\n[1/3/2007 9:5:7] ";

// Traces with an absent format without tripping the format checker.
ResultCode traceAbsentFormat() {
    // The volatile pointer keeps the compiler from knowing that the format is null and warning
    // about the call.
    const char *volatile absent = nullptr;
    return wZEBTrace(absent, 0);
}

class Trace : public ::testing::Test {
protected:
    // The order matters: the level can be set only while the trace mutex exists, so initialisation
    // comes before it. The level is set explicitly because a new initialisation does not reset it.
    void SetUp() override {
        gNow = {2007, 1, 3, 9, 5, 7};
        zebSetClockTable(&kFixedClock);
        gBoxes.clear();
        zebSetMessageBoxHook(recordBox);
        ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
        ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_OFF), ZEB_SUCCESS);
    }
    // Allocation failures are switched off first, as they would make the initialisation fail. That
    // call is repeated because a test may have freed the trace, and without the mutex the level
    // could not be set back to off.
    void TearDown() override {
        zebAllocFailAt(0);
        wZEBInitTrace();
        wZEBSetTraceLevel(ZEB_TRACE_OFF);
        wZEBFreeTrace();
        zebSetMessageBoxHook(nullptr);
        zebSetClockTable(nullptr);
    }
    std::string log() const { return dir.readFile("zebtrace.log"); }
    bool logExists() const { return dir.exists("zebtrace.log"); }

    // Tests also use the bare name "zebtrace.log" with system calls, so this folder has to be the
    // working directory while the test runs.
    ScopedTempDir dir;
};

}  // namespace

// Each entry starts with two newlines and ends without one, so the file begins with an empty line
// and its last entry has no line end.
TEST_F(Trace, FileHoldsTheExactBytesOfTwoEntries) {
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("A"), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("%c", 'B'), ZEB_SUCCESS);
    EXPECT_EQ(log(), "\n\n[1/3/2007 9:5:7] A\n\n[1/3/2007 9:5:7] B");
    EXPECT_TRUE(gBoxes.empty());
}

TEST_F(Trace, TimestampFieldsHaveNoLeadingZeros) {
    struct Case {
        LocalFields at;
        const char *stamp;
    };
    const Case cases[] = {
        {{2006, 12, 31, 23, 59, 59}, "12/31/2006 23:59:59"},
        {{2007, 1, 1, 0, 0, 0}, "1/1/2007 0:0:0"},
        {{2010, 10, 10, 10, 10, 10}, "10/10/2010 10:10:10"},
    };
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    std::string expected;
    for (const Case &c : cases) {
        // Each entry takes the time at the moment of the call, so three entries in one file carry
        // three different stamps.
        gNow = c.at;
        EXPECT_EQ(wZEBTrace("x"), ZEB_SUCCESS);
        expected += std::string("\n\n[") + c.stamp + "] x";
    }
    EXPECT_EQ(log(), expected);
}

// With tracing off even an absent format succeeds, because the level is looked at before the
// arguments.
TEST_F(Trace, LevelOffWritesNothing) {
    EXPECT_EQ(wZEBTrace("nothing %d", 1), ZEB_SUCCESS);
    EXPECT_EQ(traceAbsentFormat(), ZEB_SUCCESS);
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(gBoxes.empty());
}

TEST_F(Trace, AbsentFormatWithTracingOnIsRefused) {
    for (int level : {ZEB_TRACE_MESSAGE_BOX, ZEB_TRACE_FILE}) {
        ASSERT_EQ(wZEBSetTraceLevel(level), ZEB_SUCCESS);
        EXPECT_EQ(traceAbsentFormat(), ZEB_INVALID_PARAMETER) << level;
    }
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(gBoxes.empty());
}

// The box gets the formatted text without the time stamp that the file has.
TEST_F(Trace, MessageBoxLevelShowsTheTextOnly) {
    // Level 1, and any other non-zero level, go to the box.
    for (int level : {ZEB_TRACE_MESSAGE_BOX, 3, -1}) {
        gBoxes.clear();
        ASSERT_EQ(wZEBSetTraceLevel(level), ZEB_SUCCESS);
        EXPECT_EQ(wZEBTrace("open(%s, %d)", "host", 5), ZEB_SUCCESS);
        ASSERT_EQ(gBoxes.size(), 1u) << level;
        EXPECT_EQ(gBoxes[0].text, "open(host, 5)");
        EXPECT_EQ(gBoxes[0].caption, "Information");
    }
    EXPECT_FALSE(logExists());
}

// A box shows at most the first 2048 characters, here of 3000. The file has no such limit: 100000
// characters arrive complete, so formatting cannot rest on a buffer of fixed size.
TEST_F(Trace, LongEntryIsCutInTheBoxButWholeInTheFile) {
    std::string longText(3000, 'b');
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_MESSAGE_BOX), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("%s", longText.c_str()), ZEB_SUCCESS);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text, longText.substr(0, 2048));

    std::string huge(100000, 'f');
    huge.back() = 'z';
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("%s", huge.c_str()), ZEB_SUCCESS);
    EXPECT_EQ(log(), kPrefix + huge);
}

// A directory under the file's name cannot be opened for writing, even by root, so the failure
// does not depend on who runs the test. Tracing still reports success, and the second entry shows
// that the level stays at file.
TEST_F(Trace, UnopenableFileFallsBackToTheBox) {
    ASSERT_EQ(::mkdir("zebtrace.log", 0700), 0);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("entry %d", 1), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("entry %d", 2), ZEB_SUCCESS);
    ASSERT_EQ(gBoxes.size(), 2u);
    EXPECT_EQ(gBoxes[0].text, "entry 1");
    EXPECT_EQ(gBoxes[1].text, "entry 2");
    EXPECT_EQ(gBoxes[1].caption, "Information");
}

int plainOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// Reports a full disk, so the open succeeds and the failure comes only with the data.
ssize_t failingWrite(int, const void *, size_t) {
    errno = ENOSPC;
    return -1;
}
int gShortWrites = 0;
// Odd calls write one byte, even calls fail with EINTR. The writer has to continue after both: the
// 19 bytes of prefix and 7 of "entry 4" need 26 successful calls with 25 interruptions between
// them.
ssize_t shortWrite(int fd, const void *bytes, size_t length) {  // one byte at a time, interrupted
    if (++gShortWrites % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return ::write(fd, bytes, length > 0 ? 1 : 0);
}

TEST_F(Trace, FileThatOpensButFailsTheWriteFallsBackToTheBox) {
    const ZebFileTable failing = {plainOpen, failingWrite};
    zebSetFileTable(&failing);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("entry %d", 3), ZEB_SUCCESS);
    // The fixture does not reset the file table, so each test that replaces it must do so itself,
    // here before the results are checked.
    zebSetFileTable(nullptr);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text, "entry 3");
    EXPECT_EQ(gBoxes[0].caption, "Information");

    // Short and interrupted writes still leave the whole entry.
    const ZebFileTable trickling = {plainOpen, shortWrite};
    zebSetFileTable(&trickling);
    EXPECT_EQ(wZEBTrace("entry %d", 4), ZEB_SUCCESS);
    zebSetFileTable(nullptr);
    // Only the second entry is in the file, since the failed write of the first left nothing
    // there.
    EXPECT_EQ(log(), kPrefix + "entry 4");
    EXPECT_EQ(gBoxes.size(), 1u);
}

int gFailedOpens = 0;
// Fails as if the process had no file descriptors left. The counter proves that the trace came
// this way, as a box alone could have other causes.
int failingOpen(const char *, int, mode_t) {
    ++gFailedOpens;
    errno = EMFILE;
    return -1;
}

// Here the name is free and the folder writable, and the refusal comes from the open call itself.
TEST_F(Trace, FileThatTheSystemWillNotOpenFallsBackToTheBox) {
    const ZebFileTable refusing = {failingOpen, ::write};
    zebSetFileTable(&refusing);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("entry %d", 5), ZEB_SUCCESS);
    zebSetFileTable(nullptr);
    EXPECT_GE(gFailedOpens, 1);  // the open went through the table
    EXPECT_FALSE(logExists());
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text, "entry 5");
}

TEST_F(Trace, NewFileIsOwnerOnlyWhateverTheUmask) {
    // With the mask cleared, the mode seen below is the one requested at creation. A usual mask
    // could hide a request that was too wide.
    mode_t old = ::umask(0);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("x"), ZEB_SUCCESS);
    ::umask(old);
    struct stat st {};
    // lstat does not follow links, so this also shows that the log itself is a regular file.
    ASSERT_EQ(::lstat("zebtrace.log", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(log(), kPrefix + "x");
}

// Whatever another user leaves under the trace file's name in a shared
// folder is never written: each entry goes to the box instead, and the
// planted file or its target stays as it was.
TEST_F(Trace, FileThatIsNotTheCallersOwnIsNeverWritten) {
    // A user id different from that of root, the only user for whom the cases that need it are
    // run.
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char *what;
        // Puts the obstacle in place. An ASSERT inside it leaves only the lambda, so the caller
        // has to check for a fatal failure.
        std::function<void()> plant;
        bool rootOnly;
    };
    const std::string target = "target";
    const Case cases[] = {
        {"symbolic link to a file of the caller's", [&] { ASSERT_EQ(::symlink("target", "zebtrace.log"), 0); }, false},
        {"dangling symbolic link", [&] { ASSERT_EQ(::symlink("missing", "zebtrace.log"), 0); }, false},
        {"hard link to a file of the caller's", [&] { ASSERT_EQ(::link("target", "zebtrace.log"), 0); }, false},
        {"group-writable file", [&] {
             dir.writeFile("zebtrace.log", "old");
             ASSERT_EQ(::chmod("zebtrace.log", 0620), 0);
         }, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo("zebtrace.log", 0600), 0); }, false},
        {"file of another user", [&] {
             dir.writeFile("zebtrace.log", "old");
             ASSERT_EQ(::chmod("zebtrace.log", 0666), 0);
             ASSERT_EQ(::chown("zebtrace.log", kNobody, kNobody), 0);
         }, true},
        {"0600 file of another user", [&] {
             dir.writeFile("zebtrace.log", "old");
             ASSERT_EQ(::chmod("zebtrace.log", 0600), 0);
             ASSERT_EQ(::chown("zebtrace.log", kNobody, kNobody), 0);
         }, true},
    };
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0) continue;  // needs root to make another user's file
        ::unlink("zebtrace.log");
        // Written after the old log name is removed, so that each case starts with the target's
        // known contents and no link leads to it yet.
        dir.writeFile(target, "profile");
        ASSERT_NO_FATAL_FAILURE(c.plant());
        // Describes the planted object itself and not what a link points to, so that a replaced
        // link would show as well.
        struct stat before {};
        ASSERT_EQ(::lstat("zebtrace.log", &before), 0);
        gBoxes.clear();
        EXPECT_EQ(wZEBTrace("secret %d", 7), ZEB_SUCCESS);
        // The entry must not be lost either: refusing the file means showing the box.
        ASSERT_EQ(gBoxes.size(), 1u);
        EXPECT_EQ(gBoxes[0].text, "secret 7");
        EXPECT_EQ(dir.readFile(target), "profile");
        // Opening the dangling link with permission to create would have made this file.
        EXPECT_FALSE(dir.exists("missing"));
        struct stat after {};
        ASSERT_EQ(::lstat("zebtrace.log", &after), 0);
        // The size shows that nothing was appended or truncated, the mode that the permissions
        // were not corrected and the object not exchanged for one of another type.
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// Text passed as an argument must be formatted once only. If the result were used as a format
// again, "%d" and "%n" would read arguments that do not exist.
TEST_F(Trace, OutsideTextWithPercentSignsStaysAsIs) {
    const char *server = "100% done, %d %s %n %%";
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("%s", server), ZEB_SUCCESS);
    EXPECT_EQ(log(), kPrefix + server);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_MESSAGE_BOX), ZEB_SUCCESS);
    EXPECT_EQ(wZEBTrace("error: %s", server), ZEB_SUCCESS);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text, std::string("error: ") + server);
}

TEST_F(Trace, NothingWithoutTheMutexAndTheLevelSurvivesFreeAndInit) {
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_EQ(wZEBFreeTrace(), ZEB_SUCCESS);
    // Freeing twice is allowed and succeeds both times.
    EXPECT_EQ(wZEBFreeTrace(), ZEB_SUCCESS);

    // Without the mutex an entry is dropped quietly with success, even though the level is still
    // set to file. Code may therefore trace before initialisation or after shutdown.
    EXPECT_EQ(wZEBTrace("after free"), ZEB_SUCCESS);
    EXPECT_EQ(traceAbsentFormat(), ZEB_SUCCESS);
    // An arbitrary value that a refused query must leave alone.
    int level = -7;
    EXPECT_EQ(wZEBGetTraceLevel(&level), ZEB_RESOURCE_BUSY);
    EXPECT_EQ(level, -7);
    EXPECT_EQ(wZEBSetTraceLevel(ZEB_TRACE_OFF), ZEB_RESOURCE_BUSY);
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(gBoxes.empty());

    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    // A repeated initialisation succeeds as well and keeps the level.
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBGetTraceLevel(&level), ZEB_SUCCESS);
    EXPECT_EQ(level, ZEB_TRACE_FILE);
    EXPECT_EQ(wZEBTrace("after init"), ZEB_SUCCESS);
    EXPECT_EQ(log(), kPrefix + "after init");
    EXPECT_EQ(wZEBGetTraceLevel(nullptr), ZEB_INVALID_PARAMETER);
}

// Looks for the mutex as a file in the folder of named objects. Neither tracing nor asking for the
// level may create it; only the initialisation does.
TEST_F(Trace, NoMutexExistsBeforeInit) {
    ASSERT_EQ(wZEBFreeTrace(), ZEB_SUCCESS);
    // The process id gives a name that no other running test program uses, so the object cannot
    // exist already.
    std::string fresh = "ttfresh" + std::to_string(::getpid()) + ".";
    zebSetMutexNamespace(fresh.c_str());
    std::string object = zebtest::detail::objectFolder() + "/" + fresh + "VZEBTraceMutex";
    struct stat st {};
    int level = 0;
    EXPECT_EQ(wZEBTrace("x"), ZEB_SUCCESS);
    EXPECT_EQ(wZEBGetTraceLevel(&level), ZEB_RESOURCE_BUSY);
    // The findings are stored and checked at the end, after the trace is freed, the namespace
    // restored and the object removed.
    bool existedBefore = ::stat(object.c_str(), &st) == 0;
    ResultCode init = wZEBInitTrace();
    bool existsAfter = ::stat(object.c_str(), &st) == 0;
    wZEBFreeTrace();
    gNamespace->apply();  // back to this program's namespace
    ::unlink(object.c_str());
    EXPECT_FALSE(existedBefore);
    EXPECT_EQ(init, ZEB_SUCCESS);
    EXPECT_TRUE(existsAfter);
}

// An entry without a valid time is not written at all, and does not go to the box either. The call
// reports ZEB_NO_MEMORY.
TEST_F(Trace, FailedLocalTimeWritesNothing) {
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    const ZebClockTable broken = {fixedCalendar, failingLocalTime, nullptr, nullptr, nullptr};
    zebSetClockTable(&broken);
    EXPECT_EQ(wZEBTrace("x"), ZEB_NO_MEMORY);
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(gBoxes.empty());
}

// With tracing off an entry costs nothing: no clock, no allocation, no
// lock (so neither a broken clock nor a failing allocator shows).
TEST_F(Trace, OffTestsTheLevelBeforeAnyWork) {
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_OFF), ZEB_SUCCESS);
    const ZebClockTable broken = {fixedCalendar, failingLocalTime, nullptr, nullptr, nullptr};
    zebSetClockTable(&broken);
    // Arms the very first allocation to fail and restarts the count, so both the successful result
    // and the count of 0 show that none was tried.
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBTrace("x %d", 1), ZEB_SUCCESS);
    EXPECT_EQ(zebAllocCount(), 0);
    zebAllocFailAt(0);
    EXPECT_FALSE(zebTraceEnabled());
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(gBoxes.empty());
    // The working clock is put back before tracing is switched on again.
    zebSetClockTable(nullptr);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    EXPECT_TRUE(zebTraceEnabled());
}

TEST_F(Trace, AllocationFailuresAreReported) {
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    // An allocation failure is returned to the caller and is no reason to fall back to the box,
    // unlike a file that cannot be written.
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBTrace("x"), ZEB_NO_MEMORY);
    zebAllocFailAt(0);
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(gBoxes.empty());

    // A trace mutex that cannot be made for lack of memory fails the set-up
    // with ZEB_NO_MEMORY.
    ASSERT_EQ(wZEBFreeTrace(), ZEB_SUCCESS);
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBInitTrace(), ZEB_NO_MEMORY);
    zebAllocFailAt(0);
    // The failed set-up leaves nothing behind that would keep a second try from succeeding.
    EXPECT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
}

TEST_F(Trace, MutexAbandonedByADeadProcessCountsAsAcquired) {
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    // The child takes the same mutex by name and ends without releasing it. It returns 0 only if
    // it really held the mutex, since otherwise the rest of the test would prove nothing.
    int rc = zebtest::runInChild([] {
        ZebMutexHandle h = zebCreateNamedMutex("VZEBTraceMutex", nullptr);
        return h != nullptr && zebWaitMutex(h, 1000) == ZEB_WAIT_ACQUIRED ? 0 : 1;  // dies holding it
    });
    ASSERT_EQ(rc, 0);
    int level = 0;
    // The next owner must get the mutex and neither block nor report ZEB_RESOURCE_BUSY; a crashed
    // program would otherwise stop tracing for all others.
    EXPECT_EQ(wZEBGetTraceLevel(&level), ZEB_SUCCESS);
    EXPECT_EQ(level, ZEB_TRACE_FILE);
    EXPECT_EQ(wZEBTrace("still here"), ZEB_SUCCESS);
    EXPECT_EQ(log(), kPrefix + "still here");
}

// Four threads write 100 entries each. Every entry must come out unmixed and none may be lost, so
// 400 are expected; their order is left open.
TEST_F(Trace, ConcurrentEntriesStayWhole) {
    constexpr int kThreads = 4, kEntries = 100;
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i) wZEBTrace("thread %d entry %03d %s", t, i, "payload");
        });
    for (auto &th : threads) th.join();

    std::string text = log();
    size_t count = 0;
    // With the fixed clock all entries share one prefix, so it serves as the separator. Each
    // search continues after the prefix just handled.
    for (size_t at = 0; (at = text.find(kPrefix, at)) != std::string::npos; at += kPrefix.size()) {
        size_t end = text.find(kPrefix, at + kPrefix.size());
        // The last entry has no prefix after it and runs to the end of the text.
        std::string entry = text.substr(at + kPrefix.size(), end == std::string::npos ? end : end - at - kPrefix.size());
        int t = -1, i = -1;
        char tail[16] = {};
        // Text mixed in from another thread would break the pattern or the last word. The width of
        // 15 leaves space for the terminator in tail.
        EXPECT_EQ(std::sscanf(entry.c_str(), "thread %d entry %d %15s", &t, &i, tail), 3) << entry;
        EXPECT_STREQ(tail, "payload");
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kEntries));
}
