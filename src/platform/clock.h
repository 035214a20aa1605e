// Clocks, behind a table that tests replace to fix the time.
#pragma once

#include <cstdint>
#include <ctime>

struct ZebSystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

struct ZebClockTable {
    int64_t (*calendarTime)();                       // seconds since 1970
    bool (*localTime)(int64_t seconds, struct tm *out);  // false on failure
    uint64_t (*performanceCounter)();                // high-resolution count
    void (*utcTime)(ZebSystemTime *out);             // UTC with milliseconds
    int64_t (*monotonicMs)();                        // for waits
};

// Replaces the clock table; null restores the system's clocks.
void zebSetClockTable(const ZebClockTable *table);

int64_t zebCalendarTime();
bool zebLocalTime(int64_t seconds, struct tm *out);
uint64_t zebPerformanceCounter();
void zebUtcTime(ZebSystemTime *out);
int64_t zebMonotonicMs();
