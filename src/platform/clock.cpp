// System clocks behind a replaceable table.
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace {

int64_t systemCalendarTime() { return static_cast<int64_t>(::time(nullptr)); }

bool systemLocalTime(int64_t seconds, struct tm *out) {
    if (out == nullptr) return false;
    time_t t = static_cast<time_t>(seconds);
    // The cast back catches a time_t too narrow for the value, which would otherwise give the
    // local time of some other moment.
    if (static_cast<int64_t>(t) != seconds) return false;
    return ::localtime_r(&t, out) != nullptr;
}

uint64_t systemPerformanceCounter() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds in one count: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void systemUtcTime(ZebSystemTime *out) {
    if (out == nullptr) return;
    *out = ZebSystemTime{};
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    struct tm tm {};
    // On failure the caller is left with the zeroed struct; its month 0 matches no real date.
    if (::gmtime_r(&t, &tm) == nullptr) return;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024, month 1.
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint16_t>(tm.tm_mon + 1);
    out->dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    out->day = static_cast<uint16_t>(tm.tm_mday);
    out->hour = static_cast<uint16_t>(tm.tm_hour);
    out->minute = static_cast<uint16_t>(tm.tm_min);
    out->second = static_cast<uint16_t>(tm.tm_sec);
    // The division drops the remainder, so 999999999 ns gives 999 and the field never reaches
    // 1000.
    out->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

int64_t systemMonotonicMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const ZebClockTable kSystemClocks = {systemCalendarTime, systemLocalTime, systemPerformanceCounter,
                                     systemUtcTime, systemMonotonicMs};

// A copy of the table installed by zebSetClockTable; the pointer switches
// atomically so readers always see a whole table.
ZebClockTable gCustom[2];
// Slot the next install fills. It is a plain int, so calls that install a table must not overlap.
int gCustomSlot = 0;
std::atomic<const ZebClockTable *> gClocks{&kSystemClocks};

const ZebClockTable *clocks() { return gClocks.load(std::memory_order_acquire); }

}  // namespace

void zebSetClockTable(const ZebClockTable *table) {
    if (table == nullptr) {
        gClocks.store(&kSystemClocks, std::memory_order_release);
        return;
    }
    // Entries left null fall back to the system's clocks.
    ZebClockTable *slot = &gCustom[gCustomSlot];
    // Switching slots means the next install fills the other one and leaves the table now in use
    // untouched until the pointer moves.
    gCustomSlot ^= 1;
    slot->calendarTime = table->calendarTime ? table->calendarTime : kSystemClocks.calendarTime;
    slot->localTime = table->localTime ? table->localTime : kSystemClocks.localTime;
    slot->performanceCounter =
        table->performanceCounter ? table->performanceCounter : kSystemClocks.performanceCounter;
    slot->utcTime = table->utcTime ? table->utcTime : kSystemClocks.utcTime;
    slot->monotonicMs = table->monotonicMs ? table->monotonicMs : kSystemClocks.monotonicMs;
    // Stored last, with release order: a reader whose acquire load in clocks() sees this pointer
    // also sees the five entries filled above.
    gClocks.store(slot, std::memory_order_release);
}

int64_t zebCalendarTime() { return clocks()->calendarTime(); }
bool zebLocalTime(int64_t seconds, struct tm *out) { return clocks()->localTime(seconds, out); }
uint64_t zebPerformanceCounter() { return clocks()->performanceCounter(); }
void zebUtcTime(ZebSystemTime *out) { clocks()->utcTime(out); }
// The table is looked up on every call, so two readings can be subtracted only if no other table
// was installed between them.
int64_t zebMonotonicMs() { return clocks()->monotonicMs(); }
