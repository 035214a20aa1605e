// Library initialisation and tear-down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/lifecycle.h"
#include "core/session_table.h"
#include "protect/algorithms.h"
#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "platform/sockets.h"
#include "support/mutex_namespace.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/alloc_failures.h"
#include "support/child_process.h"

namespace {

const zebtest::MutexNamespace *const kEnvironment = zebtest::addMutexNamespace("lifecycle");

const char *const kMutexNames[] = {"KVDOZEBinitLibMutex", "VZEBsessionTblMutex", "VZEBTraceMutex"};

ResultCode emptiness(int *empty) {
    *empty = -1;
    return wZEBIsSessionTableEmpty(empty);
}

bool tornDown() {
    int empty;
    int level;
    return emptiness(&empty) == ZEB_NOT_INITIALIZED && wZEBGetTraceLevel(&level) == ZEB_RESOURCE_BUSY &&
           !zebSystemSocketIsOpen();
}

SessionRecord *newRecord() {
    SessionRecord *record = zebNewZeroed<SessionRecord>().release();
    record->size = sizeof(SessionRecord);
    return record;
}

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override {
        wZEBCleanupLibrary();
        EXPECT_TRUE(tornDown());
    }
};

// A process of its own: nothing may have been initialised before.
TEST(LifecycleFresh, NothingBeforeTheFirstInitAndEverythingGoneAfterCleanup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ScopedTempDir dir;
            int failed = 0;
            int empty;
            int level;
            // Loading ran nothing: no socket library, no mutex, no trace.
            if (zebSystemSocketIsOpen() || zebSystemSocketStartups() != 0) failed |= 1;
            for (const char *name : kMutexNames)
                if (kEnvironment->objectExists(name)) failed |= 2;
            if (emptiness(&empty) != ZEB_NOT_INITIALIZED || wZEBGetTraceLevel(&level) != ZEB_RESOURCE_BUSY)
                failed |= 4;

            if (wZEBInitLibrary() != ZEB_SUCCESS) failed |= 8;
            for (const char *name : kMutexNames)
                if (!kEnvironment->objectExists(name)) failed |= 16;
            if (!zebSystemSocketIsOpen() || zebSystemSocketStartups() != 1) failed |= 32;
            if (emptiness(&empty) != ZEB_SUCCESS || empty != 1 || wZEBGetTraceLevel(&level) != ZEB_SUCCESS)
                failed |= 64;

            // Again: a no-op, the socket library is not started twice.
            if (wZEBInitLibrary() != ZEB_SUCCESS || zebSystemSocketStartups() != 1) failed |= 128;

            if (wZEBCleanupLibrary() != ZEB_SUCCESS || !tornDown() || zebSystemSocketStartups() != 0)
                failed |= 256;
            if (dir.exists("zebtrace.log")) failed |= 512;
            std::exit(failed == 0 ? 0 : 100 + __builtin_ctz(static_cast<unsigned>(failed)));
        },
        ::testing::ExitedWithCode(0), "");
}

// OpenSSL and the two algorithms are set up at initialisation: a fetch that
// fails fails the initialisation (nothing is marked initialised), and the
// next initialisation tries again. In a process of its own, where nothing
// was fetched yet.
TEST(LifecycleFresh, AlgorithmsThatCannotBeFetchedFailTheInitialisation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int failed = 0;
            int empty;
            zebSetAlgorithmNames("NO-SUCH-CIPHER", nullptr);
            if (wZEBInitLibrary() != ZEB_INIT_FAILED) failed |= 1;
            if (wZEBInitAlgorithms() != ZEB_INIT_FAILED) failed |= 2;
            zebSetAlgorithmNames(nullptr, "NO-SUCH-DIGEST");
            if (wZEBInitLibrary() != ZEB_INIT_FAILED) failed |= 4;
            zebSetAlgorithmNames(nullptr, nullptr);
            if (wZEBInitLibrary() != ZEB_SUCCESS || emptiness(&empty) != ZEB_SUCCESS) failed |= 8;
            const EVP_CIPHER *cipher = zebAes128Ecb();
            if (wZEBCleanupLibrary() != ZEB_SUCCESS || !tornDown()) failed |= 16;
            // Kept across the tear-down, for the life of the process.
            if (wZEBInitLibrary() != ZEB_SUCCESS || zebAes128Ecb() != cipher) failed |= 32;
            wZEBCleanupLibrary();
            std::exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Lifecycle, CleanupWithASessionListedDoesNothing) {
    ASSERT_EQ(wZEBInitLibrary(), ZEB_SUCCESS);
    SessionRecord *record = newRecord();
    SessionHandle handle = 0;
    ASSERT_EQ(wZEBAddSessionToTable(record, &handle), ZEB_SUCCESS);

    EXPECT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
    SessionRecord *found = nullptr;
    EXPECT_EQ(wZEBGetSessionInfoFromTable(handle, &found), ZEB_SUCCESS);
    EXPECT_EQ(found, record);
    EXPECT_TRUE(zebSystemSocketIsOpen());
    int level;
    EXPECT_EQ(wZEBGetTraceLevel(&level), ZEB_SUCCESS);

    EXPECT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_SUCCESS);
    EXPECT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
    EXPECT_TRUE(tornDown());
}

TEST_F(Lifecycle, CleanupBeforeInitReportsTheMissingTable) {
    ASSERT_TRUE(tornDown());
    EXPECT_EQ(wZEBCleanupLibrary(), ZEB_NOT_INITIALIZED);
    EXPECT_TRUE(tornDown());
}

TEST_F(Lifecycle, InitialisesAgainAfterCleanup) {
    for (int round = 0; round < 3; ++round) {
        int startups = zebSystemSocketStartups();
        ASSERT_EQ(wZEBInitLibrary(), ZEB_SUCCESS);
        EXPECT_EQ(zebSystemSocketStartups(), startups + 1);
        SessionRecord *record = newRecord();
        SessionHandle handle = 0;
        ASSERT_EQ(wZEBAddSessionToTable(record, &handle), ZEB_SUCCESS);
        EXPECT_GE(handle, 1);
        EXPECT_LE(handle, 32768);
        ASSERT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_SUCCESS);
        ASSERT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
        EXPECT_TRUE(tornDown());
        EXPECT_EQ(zebSystemSocketStartups(), startups);  // one cleanup for one start-up
    }
}

TEST_F(Lifecycle, ConcurrentFirstInitsCreateEverythingOnce) {
    constexpr int kThreads = 8;
    int startups = zebSystemSocketStartups();
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            if (wZEBInitLibrary() != ZEB_SUCCESS) failures.fetch_add(1);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(zebSystemSocketStartups(), startups + 1);  // loaded and started once
    int empty;
    EXPECT_EQ(emptiness(&empty), ZEB_SUCCESS);

    // Concurrent tear-downs: one does the work, the others find nothing.
    threads.clear();
    waiting = kThreads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            ResultCode rc = wZEBCleanupLibrary();
            if (rc != ZEB_SUCCESS && rc != ZEB_NOT_INITIALIZED) failures.fetch_add(1);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(tornDown());
    EXPECT_EQ(zebSystemSocketStartups(), startups);
    // Leaks of twice-made handles show in the sanitizer build.
}

TEST_F(Lifecycle, FailedInitsLeaveWhatExistsAndTheNextOneGoesOn) {
    // Each round fails one allocation further on: the init mutex, the
    // table's mutex, the trace mutex; every later round skips what exists.
    // The clean first round is undone, so that the failing rounds start
    // from nothing again.
    std::vector<ResultCode> failures;
    long successes = 0;
    const long allocations = zebtest::forEachAllocationFailure(
        [] { return wZEBInitLibrary(); }, [&](long n, ResultCode rc) {
            if (n == 0) {
                ASSERT_EQ(rc, ZEB_SUCCESS);
                ASSERT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
                ASSERT_TRUE(tornDown());
            } else if (rc == ZEB_SUCCESS) {
                ++successes;
            } else {
                // Only rounds before the first success fail.
                EXPECT_EQ(successes, 0) << n;
                failures.push_back(rc);
            }
        });
    EXPECT_GT(allocations, 0);
    EXPECT_GT(successes, 0);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.front(), ZEB_FAILED);
    EXPECT_EQ(failures.back(), ZEB_INTERNAL_ERROR);
    for (ResultCode failure : failures)
        EXPECT_TRUE(failure == ZEB_FAILED || failure == ZEB_INTERNAL_ERROR) << failure;
    int empty;
    EXPECT_EQ(emptiness(&empty), ZEB_SUCCESS);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
    EXPECT_TRUE(tornDown());
}

TEST_F(Lifecycle, TracesItsInitialisation) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitLibrary(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    ASSERT_EQ(wZEBInitLibrary(), ZEB_SUCCESS);
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    ASSERT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
    std::string log = dir.readFile("zebtrace.log");
    EXPECT_NE(log.find("] wZEBInitLibrary()"), std::string::npos) << log;
}

// A process killed while it holds one of the library's named mutexes: the
// next caller gets the mutex within its wait (no deadlock, no time-out) and
// the library works on.
TEST_F(Lifecycle, ProcessKilledHoldingEachNamedMutexBlocksNobody) {
    for (const char *name : kMutexNames) {
        SCOPED_TRACE(name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        zebtest::ChildProcess holder([&] {
            ZebMutexHandle h = zebCreateNamedMutex(name, nullptr);
            char c = h != nullptr && zebWaitMutex(h, 1000) == ZEB_WAIT_ACQUIRED ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) return 2;
            ::pause();
            return 0;
        });
        // Only the child writes: a child that ends without a word ends the read.
        ::close(ready[1]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ASSERT_TRUE(holder.started());
        EXPECT_EQ(c, 'y');
        holder.kill(SIGKILL);
        ASSERT_EQ(holder.wait().signal, SIGKILL);

        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(wZEBInitLibrary(), ZEB_SUCCESS);
        SessionRecord *record = newRecord();
        SessionHandle handle = 0;
        EXPECT_EQ(wZEBAddSessionToTable(record, &handle), ZEB_SUCCESS);
        EXPECT_EQ(wZEBSetTraceLevel(ZEB_TRACE_OFF), ZEB_SUCCESS);
        int level = -1;
        EXPECT_EQ(wZEBGetTraceLevel(&level), ZEB_SUCCESS);
        EXPECT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_SUCCESS);
        EXPECT_EQ(wZEBCleanupLibrary(), ZEB_SUCCESS);
        // Well inside the 10-second waits: the dead holder was not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The init mutex is never waited on by the library; show it is free.
        ZebMutexHandle h = zebCreateNamedMutex(name, nullptr);
        ASSERT_NE(h, nullptr);
        ZebWaitResult wait = zebWaitMutex(h, 1000);
        EXPECT_TRUE(wait == ZEB_WAIT_ACQUIRED || wait == ZEB_WAIT_ABANDONED) << wait;
        zebReleaseMutex(h);
        zebCloseMutex(h);
    }
}

}  // namespace
