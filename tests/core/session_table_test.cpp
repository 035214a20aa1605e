// The session table: handles, listing, lookup, removal, free, locking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/session_table.h"
#include "sockets/socket_layer.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "support/mutex_namespace.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/alloc_failures.h"
#include "support/child_process.h"

namespace {

// Exercises the table that maps handles to session records, from a failed or absent set-up through
// adding, lookup and removal to freeing, and also under contention from threads and other
// processes. A record belongs to the test until an add succeeds; from then on the table owns it
// and releases it on removal or free. The helpers below wrap the common calls and check their side
// results, so tests can work with plain handles and pointers. Handles count up from a start drawn
// at set-up, which is why the tests compare them with the first one issued and not with fixed
// numbers.
const zebtest::MutexNamespace *const kEnvironment = zebtest::addMutexNamespace("core_table");

// The caller owns the result until it is added. If the add is refused, the caller has to pass it
// to wZEBFreeSessionRecord.
SessionRecord *newRecord() {
    SessionRecord *record = zebNewZeroed<SessionRecord>().release();
    record->size = sizeof(SessionRecord);
    return record;
}

// For adds that must succeed. It also checks that the handle stored in the record equals the one
// given to the caller, since both identify the same session.
SessionHandle add(SessionRecord *record) {
    SessionHandle handle = -1;
    EXPECT_EQ(wZEBAddSessionToTable(record, &handle), ZEB_SUCCESS);
    EXPECT_EQ(record->handle, handle);
    return handle;
}

SessionRecord *find(SessionHandle handle) {
    // A non-null start value shows that a failed lookup really writes null and doesn't just leave
    // the caller's pointer alone. The value is never dereferenced.
    SessionRecord *record = reinterpret_cast<SessionRecord *>(1);
    ResultCode rc = wZEBGetSessionInfoFromTable(handle, &record);
    if (rc != ZEB_SUCCESS) {
        // The only failure accepted here is an unknown handle. A busy table would also yield no
        // record, but is reported as a test failure, so tests that expect it call the lookup
        // directly.
        EXPECT_EQ(rc, ZEB_INVALID_HANDLE);
        EXPECT_EQ(record, nullptr);
    }
    return record;
}

int isEmpty() {
    int empty = -1;
    EXPECT_EQ(wZEBIsSessionTableEmpty(&empty), ZEB_SUCCESS);
    return empty;
}

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS); }
    void TearDown() override {
        wZEBFreeSessionTable();
        // Some tests install a fixed clock; putting the default back here keeps it from reaching
        // later tests, even when an assertion ends the test early.
        zebSetClockTable(nullptr);
    }
};

TEST(SessionTableAbsent, SetUpWithoutMemoryForItsMutexIsNoMemory) {
    zebAllocFailAt(1);
    EXPECT_EQ(wZEBInitSessionTable(), ZEB_NO_MEMORY);
    // The forced failure covers the set-up alone and is lifted before anything else runs. The next
    // check then shows that a failed set-up leaves no half-built table behind.
    zebAllocFailAt(0);
    int empty = 0;
    EXPECT_EQ(wZEBIsSessionTableEmpty(&empty), ZEB_NOT_INITIALIZED);
}

TEST(SessionTableAbsent, LookupsAndChangesBeforeSetUp) {
    wZEBFreeSessionTable();  // whatever ran before: the table is absent now
    SessionRecord *record = reinterpret_cast<SessionRecord *>(1);
    // Without a table a lookup answers "invalid handle", as for any unknown handle, whereas
    // adding, removing and locking answer "not initialized". Callers that only look up sessions
    // therefore can't tell the two cases apart.
    EXPECT_EQ(wZEBGetSessionInfoFromTable(1, &record), ZEB_INVALID_HANDLE);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(wZEBRemoveSessionFromTable(1), ZEB_NOT_INITIALIZED);
    int empty = -1;
    EXPECT_EQ(wZEBIsSessionTableEmpty(&empty), ZEB_NOT_INITIALIZED);
    // The output is written even on failure, and it says "not empty".
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(wZEBLockSessionTable(), ZEB_NOT_INITIALIZED);
    EXPECT_EQ(wZEBUnlockSessionTable(), ZEB_SUCCESS);

    SessionRecord *fresh = newRecord();
    SessionHandle handle = 0;
    EXPECT_EQ(wZEBAddSessionToTable(fresh, &handle), ZEB_NOT_INITIALIZED);
    // The refused add did not take the record over, so it is released here.
    wZEBFreeSessionRecord(fresh);
    wZEBFreeSessionTable();  // a second free of an absent table is harmless
}

TEST_F(SessionTable, HandlesAreConsecutiveFromARandomStart) {
    SessionHandle first = add(newRecord());
    // The start is a random draw plus 1, so 0 is never issued and can stand for "no handle". The
    // upper limit holds for the first handle only; later ones count on past it.
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 32768);
    EXPECT_EQ(add(newRecord()), first + 1);
    EXPECT_EQ(add(newRecord()), first + 2);
}

// The clock is a plain function pointer, so its lambda can't capture anything. A variable at
// namespace scope lets the test move the time nevertheless.
int64_t gNow = 1700000000;

TEST_F(SessionTable, StartIsDrawnFromTheCalendarTime) {
    static const ZebClockTable fixed = {[] { return gNow; }, nullptr, nullptr, nullptr, nullptr};
    zebSetClockTable(&fixed);
    for (int64_t second : {int64_t{1700000000}, int64_t{1700000001}, int64_t{86400}}) {
        // The old table is freed at a clock reading 1000 seconds earlier, for example 1699999000
        // before a set-up at 1700000000. This keeps the draw apart from the same-second case
        // tested next.
        gNow = second - 1000;
        wZEBFreeSessionTable();
        gNow = second;
        zebSeedRandom(static_cast<uint32_t>(second));
        // The expected handle is the first draw after seeding with the second itself. This draw
        // moves the generator on, so the set-up can match it only by seeding again from the clock.
        SessionHandle expected = zebRandom() + 1;
        ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
        EXPECT_EQ(add(newRecord()), expected) << second;
    }
}

TEST_F(SessionTable, ASetUpInTheSameSecondIssuesNoneOfTheLastHandles) {
    // With the time standing still, a start that depended on the second alone would be the same in
    // all 50 rounds.
    static const ZebClockTable fixed = {[] { return int64_t{1700000123}; }, nullptr, nullptr,
                                        nullptr, nullptr};
    zebSetClockTable(&fixed);
    std::set<SessionHandle> seen;
    for (int open = 0; open < 50; ++open) {
        // What an open does: free, set up, add its one session.
        wZEBFreeSessionTable();
        ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
        SessionHandle handle = add(newRecord());
        EXPECT_GE(handle, 1);
        EXPECT_LE(handle, 32768);
        EXPECT_EQ(seen.count(handle), 0u) << open;  // the discarded handle stays unknown
        // Only the previous round's handle is kept, so the promise tested is between neighbouring
        // set-ups; a handle may turn up again after more rounds.
        seen.clear();
        seen.insert(handle);
    }
}

TEST_F(SessionTable, FindsEachListedRecord) {
    SessionRecord *a = newRecord();
    SessionRecord *b = newRecord();
    SessionHandle ha = add(a);
    SessionHandle hb = add(b);
    EXPECT_EQ(find(ha), a);
    EXPECT_EQ(find(hb), b);
    // hb + 1 is the next handle to be issued, so this also catches a lookup that accepts handles
    // by range instead of by listing.
    EXPECT_EQ(find(hb + 1), nullptr);
    EXPECT_EQ(find(0), nullptr);
    EXPECT_EQ(wZEBGetSessionInfoFromTable(ha, nullptr), ZEB_INVALID_PARAMETER);
}

TEST_F(SessionTable, RemovingTheMiddleOfThreeKeepsTheOthers) {
    SessionRecord *a = newRecord();
    SessionRecord *b = newRecord();
    SessionRecord *c = newRecord();
    SessionHandle ha = add(a), hb = add(b), hc = add(c);
    // The middle goes first, then the last, then the first, so each removal unlinks a record at a
    // different position.
    EXPECT_EQ(wZEBRemoveSessionFromTable(hb), ZEB_SUCCESS);
    EXPECT_EQ(find(ha), a);
    EXPECT_EQ(find(hb), nullptr);
    EXPECT_EQ(find(hc), c);
    EXPECT_EQ(isEmpty(), 0);
    // The count is 2: removing the two others empties the table.
    EXPECT_EQ(wZEBRemoveSessionFromTable(hc), ZEB_SUCCESS);
    EXPECT_EQ(isEmpty(), 0);
    EXPECT_EQ(wZEBRemoveSessionFromTable(ha), ZEB_SUCCESS);
    EXPECT_EQ(isEmpty(), 1);
}

TEST_F(SessionTable, RemovingTwiceOrAnUnknownHandleFails) {
    SessionHandle handle = add(newRecord());
    // A failed removal must not lower the count. If it did, the count would be wrong after the one
    // valid removal and the table would not report itself empty.
    EXPECT_EQ(wZEBRemoveSessionFromTable(handle + 7), ZEB_INVALID_HANDLE);
    EXPECT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_SUCCESS);
    EXPECT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_INVALID_HANDLE);
    EXPECT_EQ(isEmpty(), 1);
}

TEST_F(SessionTable, RefusedAddsChangeNeitherCounterNorCount) {
    SessionHandle first = add(newRecord());
    SessionHandle out = -5;
    EXPECT_EQ(wZEBAddSessionToTable(nullptr, &out), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(out, -5);
    SessionRecord *unlisted = newRecord();
    EXPECT_EQ(wZEBAddSessionToTable(unlisted, nullptr), ZEB_INVALID_PARAMETER);
    wZEBFreeSessionRecord(unlisted);
    // Getting first + 1 proves that the two refused adds used up no handle. With a first handle of
    // 100, this one is 101.
    EXPECT_EQ(add(newRecord()), first + 1);

    // An add whose node cannot be allocated leaves the table and the
    // counter as they were.
    struct Add {
        SessionRecord *record = newRecord();
        SessionHandle handle = 0;
        ~Add() {
            // The handle stays 0 unless the add succeeded, so it tells who owns the record: 0
            // means the test still does, anything else means the table does, and freeing it here
            // would release it twice.
            if (handle == 0) wZEBFreeSessionRecord(record);
        }
    };
    const long allocations = zebtest::forEachAllocationFailure<Add>(
        [](Add &a) { return wZEBAddSessionToTable(a.record, &a.handle); },
        [&](long n, ResultCode rc, Add &a) {
            // n is the allocation made to fail, and 0 marks the run in which none fails. That run
            // must get first + 2, so however many attempts failed, they consumed no handle: with a
            // first handle of 100 it is 102, and the add after the loop gets 103.
            if (n == 0) {
                ASSERT_EQ(rc, ZEB_SUCCESS);
                EXPECT_EQ(a.handle, first + 2);
            } else {
                ASSERT_EQ(rc, ZEB_NO_MEMORY) << n;
                EXPECT_EQ(a.handle, 0) << n;
                EXPECT_EQ(find(first + 3), nullptr) << n;
            }
        });
    // Makes sure at least one failure was really tried; otherwise the checks for the failing case
    // would pass without having run.
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(add(newRecord()), first + 3);
}

TEST_F(SessionTable, EmptinessFollowsTheCount) {
    EXPECT_EQ(isEmpty(), 1);
    SessionHandle handle = add(newRecord());
    EXPECT_EQ(isEmpty(), 0);
    EXPECT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_SUCCESS);
    EXPECT_EQ(isEmpty(), 1);
    EXPECT_EQ(wZEBIsSessionTableEmpty(nullptr), ZEB_INVALID_PARAMETER);
}

TEST_F(SessionTable, FreeForgetsEveryHandleAndClosesSockets) {
    int fd = TKN_socket(AF_INET, SOCK_STREAM, 0);
    // A descriptor of 3 or more is clear of the standard streams and of 0, the value that marks a
    // record as unconnected.
    ASSERT_GE(fd, 3);
    SessionRecord *connected = newRecord();
    connected->socketHandle = fd;
    SessionRecord *unconnected = newRecord();  // socketHandle 0: no connection
    SessionHandle h1 = add(connected);
    SessionHandle h2 = add(unconnected);
    // The test may be started with standard input already closed, so its state is remembered and
    // compared, not assumed to be open.
    bool stdinOpen = ::fcntl(0, F_GETFD) != -1;

    wZEBFreeSessionTable();
    // Clearing errno first ties EBADF to the fcntl call. Nothing may open a descriptor between the
    // free and this check, since the system could hand out the same number again.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(::fcntl(0, F_GETFD) != -1, stdinOpen);  // descriptor 0 left alone
    SessionRecord *record = nullptr;
    EXPECT_EQ(wZEBGetSessionInfoFromTable(h1, &record), ZEB_INVALID_HANDLE);
    EXPECT_EQ(wZEBGetSessionInfoFromTable(h2, &record), ZEB_INVALID_HANDLE);
    int empty = -1;
    EXPECT_EQ(wZEBIsSessionTableEmpty(&empty), ZEB_NOT_INITIALIZED);

    // A new set-up starts empty, with handles of its own.
    ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
    EXPECT_EQ(isEmpty(), 1);
    EXPECT_EQ(find(h1), nullptr);
}

TEST_F(SessionTable, SetUpTwiceKeepsTheListedSessions) {
    SessionRecord *record = newRecord();
    SessionHandle handle = add(record);
    // Code that sets the table up again must not lose sessions already open, so a repeated set-up
    // succeeds and leaves the list as it is.
    ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
    EXPECT_EQ(find(handle), record);
}

TEST_F(SessionTable, ALockHeldByAnotherProcessMakesTheTableBusy) {
    SessionHandle handle = add(newRecord());
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    // The child takes the lock, reports the outcome through one pipe and then blocks on the other,
    // so it holds the lock until the parent writes to it. Both pipes must exist before the child
    // starts for it to inherit them.
    zebtest::ChildProcess child([&] {
        char c = wZEBLockSessionTable() == ZEB_SUCCESS ? 'y' : 'n';
        if (::write(toParent[1], &c, 1) != 1 || ::read(toChild[0], &c, 1) != 1) return 2;
        wZEBUnlockSessionTable();
        return 0;
    });
    ASSERT_TRUE(child.started());
    char held = 0;
    // Waiting for the report makes the order certain: the lock is held before the first call that
    // should find the table busy.
    ASSERT_EQ(::read(toParent[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    zebSetSessionTableWait(50);
    SessionRecord *found = nullptr;
    int empty = 0;
    // The handle is listed, so the answer must be "busy" and not "invalid handle": a caller may
    // try again later.
    EXPECT_EQ(wZEBGetSessionInfoFromTable(handle, &found), ZEB_RESOURCE_BUSY);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(wZEBIsSessionTableEmpty(&empty), ZEB_RESOURCE_BUSY);
    EXPECT_EQ(wZEBRemoveSessionFromTable(handle), ZEB_RESOURCE_BUSY);
    SessionRecord *extra = newRecord();
    SessionHandle unused = 0;
    EXPECT_EQ(wZEBAddSessionToTable(extra, &unused), ZEB_RESOURCE_BUSY);
    // A busy table does not take the record over either.
    wZEBFreeSessionRecord(extra);
    zebSetSessionTableWait(0);

    char go = 'g';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    const zebtest::ChildExit end = child.wait();
    EXPECT_TRUE(end.exited && end.code == 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
    // Once it is given back, the table answers again, unchanged.
    EXPECT_EQ(wZEBGetSessionInfoFromTable(handle, &found), ZEB_SUCCESS);
}

TEST_F(SessionTable, MutexAbandonedByADeadProcessCountsAsAcquired) {
    // The child dies holding it.
    ASSERT_EQ(zebtest::runInChild([] { return wZEBLockSessionTable() == ZEB_SUCCESS ? 0 : 1; }), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wZEBLockSessionTable(), ZEB_SUCCESS);
    // The limit shows that the abandoned lock is taken over promptly and not waited for. The
    // unlock that follows must work as after a normal lock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(wZEBUnlockSessionTable(), ZEB_SUCCESS);
    EXPECT_EQ(isEmpty(), 1);
}

TEST_F(SessionTable, ConcurrentAddsAndRemovesKeepTheListSound) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Sized before the threads start, and each thread appends only to its own inner list, so the
    // lists need no lock.
    std::vector<std::vector<SessionHandle>> issued(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([t, &issued] {
            for (int i = 0; i < kRounds; ++i) {
                SessionRecord *record = newRecord();
                SessionHandle handle = 0;
                if (wZEBAddSessionToTable(record, &handle) != ZEB_SUCCESS) {
                    wZEBFreeSessionRecord(record);
                    // A failed add leaves no entry, so the total checked at the end comes out too
                    // low.
                    continue;
                }
                issued[t].push_back(handle);
                SessionRecord *found = nullptr;
                // A lookup that fails or finds the wrong record adds a -1, which shows up in the
                // total and in the check for -1. The outcome is kept as data and judged after the
                // join.
                if (wZEBGetSessionInfoFromTable(handle, &found) != ZEB_SUCCESS || found != record)
                    issued[t].push_back(-1);
                if (i % 2 == 0) wZEBRemoveSessionFromTable(handle);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    std::set<SessionHandle> all;
    size_t total = 0;
    for (const auto &list : issued) {
        total += list.size();
        all.insert(list.begin(), list.end());
    }
    // 4 threads with 200 rounds each must give 800 entries. Comparing the set's size with this
    // total then shows that a removed handle is not issued again during the run.
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kRounds));  // every add listed, every lookup found
    EXPECT_EQ(all.size(), total);                               // no handle twice
    EXPECT_EQ(all.count(-1), 0u);
    // The odd rounds are still listed; free releases them (ASan checks).
    for (const auto &list : issued)
        for (size_t i = 1; i < list.size(); i += 2) EXPECT_NE(find(list[i]), nullptr);
}

TEST_F(SessionTable, WritesItsTraceLines) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    // The fixture set the table up before tracing was on, so it is set up once more to get its
    // line into the log. The empty table stays as it is.
    ASSERT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
    SessionHandle handle = add(newRecord());
    find(handle);
    wZEBRemoveSessionFromTable(handle);
    // Freed while tracing is still on, since this call's line is expected too.
    wZEBFreeSessionTable();
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();

    std::string log = dir.readFile("zebtrace.log");
    std::vector<std::string> entries;
    // An entry's text starts after "] " and ends before a blank line followed by "[". In "[x]
    // A\n\n[y] B" the first match is at 2 and the end at 5, which gives one character from index
    // 4. The search then goes on from 5. The last entry has no end mark, so it runs to the end of
    // the log, and the next search from npos stops the loop.
    for (size_t at = log.find("] "); at != std::string::npos; at = log.find("] ", at)) {
        size_t end = log.find("\n\n[", at);
        entries.push_back(log.substr(at + 2, end == std::string::npos ? end : end - at - 2));
        at = end;
    }
    const std::vector<std::string> expected = {
        "wZEBInitSessionTable()", "wZEBAddSessionToTable()", "wZEBGetSessionInfoFromTable()",
        "wZEBRemoveSessionFromTable()", "wZEBFreeSessionTable()"};
    // Comparing the whole list also fixes the order and rules out extra lines: each call writes
    // its name once.
    EXPECT_EQ(entries, expected) << log;
}

}  // namespace
