// Clocks, the library's random generator, the user name and the message box
// stand-in.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/msgbox.h"
#include "platform/random.h"
#include "platform/user.h"
#include "support/mutex_namespace.h"
#include "support/child_process.h"

namespace {

int64_t fixedCalendar() { return 1167815107; }
// Fails for any input, so a false from zebLocalTime shows that the table entry was called: the
// system converts second 0 without trouble.
bool failingLocalTime(int64_t, struct tm *) { return false; }
uint64_t fixedCounter() { return 0x0123456789abcdefull; }
void fixedUtc(ZebSystemTime *out) { *out = ZebSystemTime{2007, 1, 3, 3, 9, 5, 7, 123}; }
int64_t fixedMonotonic() { return 42; }

// The clock table is process-wide. Resetting it in a destructor keeps fixed clocks out of later
// tests even when an ASSERT returns early.
struct RestoreClocks {
    ~RestoreClocks() { zebSetClockTable(nullptr); }
};

}  // namespace

TEST(Clock, TableReplacesEveryClockAndNullRestoresTheSystem) {
    RestoreClocks restore;
    const ZebClockTable fixed = {fixedCalendar, failingLocalTime, fixedCounter, fixedUtc, fixedMonotonic};
    zebSetClockTable(&fixed);
    EXPECT_EQ(zebCalendarTime(), 1167815107);
    struct tm tm {};
    EXPECT_FALSE(zebLocalTime(0, &tm));
    EXPECT_EQ(zebPerformanceCounter(), 0x0123456789abcdefull);
    ZebSystemTime st{};
    zebUtcTime(&st);
    EXPECT_EQ(st.year, 2007);
    EXPECT_EQ(st.milliseconds, 123);
    EXPECT_EQ(zebMonotonicMs(), 42);

    // Entries left empty keep the system's clock.
    const ZebClockTable partial = {fixedCalendar, nullptr, nullptr, nullptr, nullptr};
    // A new table replaces the former one whole: second 0 converts again because the failing entry
    // is gone, not merged.
    zebSetClockTable(&partial);
    EXPECT_EQ(zebCalendarTime(), 1167815107);
    EXPECT_TRUE(zebLocalTime(0, &tm));

    zebSetClockTable(nullptr);
    int64_t now = static_cast<int64_t>(::time(nullptr));
    // The second may turn between the two readings, so a difference of 1 is accepted.
    EXPECT_LE(std::llabs(zebCalendarTime() - now), 1);
}

TEST(Clock, SystemClocksAgreeWithTheRuntime) {
    // Local time is the runtime's conversion of the same seconds.
    const int64_t seconds = 1167815107;
    time_t t = static_cast<time_t>(seconds);
    struct tm expected {}, got {};
    ASSERT_NE(::localtime_r(&t, &expected), nullptr);
    ASSERT_TRUE(zebLocalTime(seconds, &got));
    EXPECT_EQ(got.tm_year, expected.tm_year);
    EXPECT_EQ(got.tm_mon, expected.tm_mon);
    EXPECT_EQ(got.tm_mday, expected.tm_mday);
    EXPECT_EQ(got.tm_hour, expected.tm_hour);
    EXPECT_EQ(got.tm_sec, expected.tm_sec);
    EXPECT_FALSE(zebLocalTime(seconds, nullptr));

    // UTC time: the calendar fields of now, with milliseconds below 1000.
    ZebSystemTime utc{};
    time_t before = ::time(nullptr);
    zebUtcTime(&utc);
    struct tm gm {};
    ASSERT_NE(::gmtime_r(&before, &gm), nullptr);
    // struct tm counts years from 1900, so 2007 is stored as 107; ZebSystemTime holds the full
    // year and, unlike tm_mon, months from 1.
    EXPECT_EQ(utc.year, gm.tm_year + 1900);
    EXPECT_GE(utc.month, 1);
    EXPECT_LE(utc.month, 12);
    EXPECT_GE(utc.day, 1);
    EXPECT_LE(utc.day, 31);
    EXPECT_LT(utc.hour, 24);
    EXPECT_LT(utc.minute, 60);
    // Second 60 is let through for a leap second.
    EXPECT_LT(utc.second, 61);
    EXPECT_LT(utc.milliseconds, 1000);

    // The counter tells apart two readings in a row (two salts made in one
    // millisecond differ through it); monotonic milliseconds never go back.
    uint64_t c1 = zebPerformanceCounter();
    uint64_t c2 = zebPerformanceCounter();
    EXPECT_GT(c2, c1);
    int64_t m1 = zebMonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // One less than the 5 ms slept, which leaves room for rounding to whole milliseconds.
    EXPECT_GE(zebMonotonicMs() - m1, 4);
}

TEST(Random, KnownSequenceForASeedAndWithinRange) {
    // The classic generator: seed 1 gives 41, 18467, 6334, 26500, 19169.
    zebSeedRandom(1);
    std::vector<int> first;
    for (int i = 0; i < 5; ++i) first.push_back(zebRandom());
    EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334, 26500, 19169}));

    // Both ends of the 32-bit seed range are tried. Seeding again must restart the sequence from
    // the seed alone, with nothing left over from the 1000 earlier draws.
    for (uint32_t seed : {0u, 12345u, 0xffffffffu}) {
        zebSeedRandom(seed);
        std::vector<int> a, b;
        for (int i = 0; i < 1000; ++i) a.push_back(zebRandom());
        zebSeedRandom(seed);
        for (int i = 0; i < 1000; ++i) b.push_back(zebRandom());
        EXPECT_EQ(a, b) << seed;
        EXPECT_GE(*std::min_element(a.begin(), a.end()), 0);
        EXPECT_LE(*std::max_element(a.begin(), a.end()), 32767);
    }
}

TEST(Random, LeavesTheCallersRandAlone) {
    std::srand(7);
    int expected = std::rand();
    // Seeding with 7 again rewinds rand() to just before the expected value. If the library called
    // srand() or rand() underneath, the next rand() would come from another point of the sequence.
    std::srand(7);
    zebSeedRandom(99);
    (void)zebRandom();
    EXPECT_EQ(std::rand(), expected);
}

TEST(Random, ThreadsShareOneSequenceWithoutLosingSteps) {
    constexpr int kThreads = 4, kDraws = 5000;
    zebSeedRandom(2024);
    std::vector<int> sequential;
    // The reference: 4 * 5000 = 20000 draws made by one thread from the same seed.
    for (int i = 0; i < kThreads * kDraws; ++i) sequential.push_back(zebRandom());

    zebSeedRandom(2024);
    // Sized before the threads start, so the outer vector never moves and each thread appends only
    // to its own inner vector, without a lock.
    std::vector<std::vector<int>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(zebRandom());
        });
    for (auto &t : threads) t.join();
    std::vector<int> all;
    for (auto &d : drawn) all.insert(all.end(), d.begin(), d.end());
    // How the threads interleave differs from run to run, so only the sorted values can be
    // compared. Two threads stepping from the same state would draw one value twice and leave the
    // end of the sequence unreached.
    std::sort(all.begin(), all.end());
    std::sort(sequential.begin(), sequential.end());
    EXPECT_EQ(all, sequential);  // every state visited exactly once
}

TEST(UserName, EffectiveUsersNameAndBounds) {
    struct passwd *pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    // getpwuid returns storage that a later lookup may overwrite, so the name is copied at once.
    std::string expected = pw->pw_name;
    ASSERT_FALSE(expected.empty());

    char name[256];
    ASSERT_TRUE(zebGetUserName(name, sizeof name));
    EXPECT_EQ(std::string(name), expected);

    // Just room for the name and its terminator. The 'x' filling means the terminator has to come
    // from the call.
    std::vector<char> exact(expected.size() + 1, 'x');
    EXPECT_TRUE(zebGetUserName(exact.data(), exact.size()));
    EXPECT_EQ(std::string(exact.data()), expected);

    // One byte short: a four-letter name needs 5 bytes and gets 4. The name is refused, not cut,
    // and the buffer is left as an empty string.
    std::vector<char> tight(expected.size(), 'x');
    EXPECT_FALSE(zebGetUserName(tight.data(), tight.size()));
    EXPECT_EQ(tight[0], '\0');
    EXPECT_FALSE(zebGetUserName(nullptr, 10));
    EXPECT_FALSE(zebGetUserName(name, 0));
}

TEST(UserName, UidWithoutAnEntryGivesTheNumber) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unlisted uid";
    constexpr uid_t kUnlisted = 54321;
    ASSERT_EQ(::getpwuid(kUnlisted), nullptr);
    // Run in a child because a root process that calls setuid cannot switch back, which would
    // affect the tests after it. The codes 10 to 12 tell which step failed.
    int rc = zebtest::runInChild([] {
        if (::setuid(kUnlisted) != 0) return 10;
        char name[32];
        if (!zebGetUserName(name, sizeof name)) return 11;
        return std::string(name) == "54321" ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

namespace {
// The hook receives only the text and caption, with no context pointer, so the record lives at
// file level. It stores copies, which stay valid after the call.
std::vector<std::pair<std::string, std::string>> gBoxes;
void recordBox(const char *text, const char *caption) { gBoxes.emplace_back(text, caption); }
}  // namespace

TEST(MessageBox, GoesToTheHookOrToStandardError) {
    // The record outlives a single run of the test, so a repeated run in the same process must
    // start empty.
    gBoxes.clear();
    zebSetMessageBoxHook(recordBox);
    zebMessageBox("entry 100%", "Information");
    zebSetMessageBoxHook(nullptr);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].first, "entry 100%");
    EXPECT_EQ(gBoxes[0].second, "Information");

    ::testing::internal::CaptureStderr();
    // The text must be printed as it stands: used as a format, "%s" would read an argument that
    // was not passed.
    zebMessageBox("entry %s", "Information");
    // Null text and caption both print as empty, which leaves just ": " and the line end.
    zebMessageBox(nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Information: entry %s\n: \n");
    // Still 1: once the hook was removed, neither later box reached it.
    EXPECT_EQ(gBoxes.size(), 1u);
}
