// Trace log: entries appended to zebtrace.log (level 2), shown through the
// message box stand-in (level 1), or dropped (level 0). The level is
// per process and guarded by the named trace mutex; without that mutex
// (before initialisation, after tear-down) nothing is written.
#include "trace/trace.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/named_mutex.h"
#include "platform/strings.h"

namespace {

constexpr uint32_t kTraceWaitMs = 10000;
constexpr size_t kBoxTextChars = 2048;
constexpr const char *kTraceFileName = "zebtrace.log";
constexpr const char *kTraceMutexName = "VZEBTraceMutex";
constexpr const char *kBoxCaption = "Information";

// Written under the trace mutex; read without it only to skip the work of
// an entry while tracing is off.
std::atomic<int> gLevel{ZEB_TRACE_OFF};
std::atomic<ZebMutexHandle> gTraceMutex{nullptr};

ResultCode lockTrace(ZebMutexHandle *held) {
    ZebMutexHandle mutex = gTraceMutex.load(std::memory_order_acquire);
    if (mutex == nullptr) return ZEB_RESOURCE_BUSY;
    ZebWaitResult wait = zebWaitMutex(mutex, kTraceWaitMs);
    if (wait != ZEB_WAIT_ACQUIRED && wait != ZEB_WAIT_ABANDONED) return ZEB_RESOURCE_BUSY;
    *held = mutex;
    return ZEB_SUCCESS;
}

// Appends the entry (prefix included) with one write where the system
// allows, so entries of concurrent writers do not interleave. False when the
// file does not open (or is not the caller's own, see zebOpenPrivateAppend)
// or a write fails.
bool appendToFile(const char *bytes, size_t length) {
    int fd = zebOpenPrivateAppend(kTraceFileName);
    if (fd < 0) return false;
    bool ok = zebWriteAll(fd, bytes, length);
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool zebTraceEnabled() {
    return gTraceMutex.load(std::memory_order_acquire) != nullptr &&
           gLevel.load(std::memory_order_relaxed) != ZEB_TRACE_OFF;
}

ResultCode wZEBTrace(const char *format, ...) {
    // Off (or no trace mutex): nothing would be written, so nothing is done.
    if (!zebTraceEnabled()) return ZEB_SUCCESS;
    char timestamp[66] = {};

    struct tm local {};
    if (!zebLocalTime(zebCalendarTime(), &local)) return ZEB_NO_MEMORY;
    std::snprintf(timestamp, sizeof timestamp, "%ld/%d/%ld %d:%d:%d", local.tm_mon + 1L, local.tm_mday,
                  local.tm_year + 1900L, local.tm_hour, local.tm_min, local.tm_sec);

    int level = ZEB_TRACE_OFF;
    if (wZEBGetTraceLevel(&level) != ZEB_SUCCESS) level = ZEB_TRACE_OFF;
    if (level == ZEB_TRACE_OFF) return ZEB_SUCCESS;
    if (format == nullptr) return ZEB_INVALID_PARAMETER;

    // Size the entry with a first pass so the file gets it whole; the
    // prefix "\n\n[timestamp] " goes in front of it in the same block.
    char prefix[sizeof timestamp + 8];
    int prefixLength = std::snprintf(prefix, sizeof prefix, "\n\n[%s] ", timestamp);
    if (prefixLength < 0 || static_cast<size_t>(prefixLength) >= sizeof prefix) return ZEB_INTERNAL_ERROR;

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return ZEB_INVALID_PARAMETER;
    }
    size_t headLength = static_cast<size_t>(prefixLength);
    size_t length = static_cast<size_t>(needed);
    ZebPtr<char> block(static_cast<char *>(zebMalloc(headLength + length + 1)));
    if (!block) {
        va_end(again);
        return ZEB_NO_MEMORY;
    }
    std::memcpy(block.get(), prefix, headLength);
    char *entry = block.get() + headLength;
    std::vsnprintf(entry, length + 1, format, again);
    va_end(again);

    if (level == ZEB_TRACE_FILE && appendToFile(block.get(), headLength + length)) return ZEB_SUCCESS;

    // Level 1, any other non-zero level, and a file that failed: the box
    // shows the entry text only, cut at 2048 characters.
    char boxText[kBoxTextChars + 1] = {};
    zebCopyText(boxText, sizeof boxText, entry, kBoxTextChars);
    zebMessageBox(boxText, kBoxCaption);
    return ZEB_SUCCESS;
}

ResultCode wZEBInitTrace() {
    if (gTraceMutex.load(std::memory_order_acquire) != nullptr) return ZEB_SUCCESS;
    // Default security: owner-only, as for the other named mutexes.
    errno = 0;
    ZebMutexHandle mutex = zebCreateNamedMutex(kTraceMutexName, nullptr);
    if (mutex == nullptr) return errno == ENOMEM ? ZEB_NO_MEMORY : ZEB_INTERNAL_ERROR;
    gTraceMutex.store(mutex, std::memory_order_release);
    return ZEB_SUCCESS;
}

ResultCode wZEBFreeTrace() {
    ZebMutexHandle mutex = gTraceMutex.exchange(nullptr, std::memory_order_acq_rel);
    if (mutex != nullptr) {
        zebReleaseMutex(mutex);  // does nothing unless this thread owns it
        zebCloseMutex(mutex);
    }
    return ZEB_SUCCESS;
}

ResultCode wZEBSetTraceLevel(int level) {
    ZebMutexHandle held = nullptr;
    ResultCode rc = lockTrace(&held);
    if (rc != ZEB_SUCCESS) return rc;
    gLevel.store(level, std::memory_order_relaxed);
    zebReleaseMutex(held);
    return ZEB_SUCCESS;
}

ResultCode wZEBGetTraceLevel(int *level) {
    if (level == nullptr) return ZEB_INVALID_PARAMETER;
    ZebMutexHandle held = nullptr;
    ResultCode rc = lockTrace(&held);
    if (rc != ZEB_SUCCESS) return rc;
    *level = gLevel.load(std::memory_order_relaxed);
    zebReleaseMutex(held);
    return ZEB_SUCCESS;
}
