// The table of open sessions: a list (newest first) guarded by the named
// mutex "VZEBsessionTblMutex", shared by the processes of the user, while
// each process has its own list. Handles are consecutive from a random
// start drawn at every set-up and free.
//
// The list, the counter and the count are touched only under the table
// lock. No other lock is taken while it is held, so nothing here traces
// while holding it.
#include "core/session_table.h"

#include <cerrno>
#include <atomic>

#include "net/room.h"
#include "sockets/socket_layer.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/random.h"
#include "trace/trace.h"

namespace {

struct SessionListNode {
    SessionRecord *record;
    SessionListNode *next;
};

constexpr const char *kTableMutexName = "VZEBsessionTblMutex";
constexpr uint32_t kTableWaitMs = 10000;
std::atomic<uint32_t> gTableWaitMs{kTableWaitMs};

constexpr int kRedraws = 8;

SessionListNode *gHead = nullptr;
int32_t gCounter = 0;
uint32_t gCount = 0;
std::atomic<ZebMutexHandle> gTableMutex{nullptr};

// The handles issued since the last draw, and the second last seeded with.
int64_t gSeedSecond = -1;
bool gIssuedSinceDraw = false;
int32_t gIssuedFirst = 0;
int32_t gIssuedLast = -1;

bool issuedBefore(int32_t handle) { return handle >= gIssuedFirst && handle <= gIssuedLast; }

// A new start from the generator seeded with the calendar time. Two draws
// in one second would give the same start, so the handle of a session that
// an open discarded would name the next open's session: within a second
// the generator goes on instead of being seeded again, and a start whose
// first handle was issued since the previous draw is drawn again.
void drawCounter() {
    int64_t now = zebCalendarTime();
    if (now != gSeedSecond) {
        zebSeedRandom(static_cast<uint32_t>(now));
        gSeedSecond = now;
    }
    int32_t start = zebRandom();
    for (int i = 0; i < kRedraws && issuedBefore(start + 1); ++i) start = zebRandom();
    if (issuedBefore(start + 1)) start = gIssuedLast;  // next after them
    gCounter = start;
    gIssuedSinceDraw = false;
}

void noteIssued(int32_t handle) {
    if (!gIssuedSinceDraw) {
        gIssuedSinceDraw = true;
        gIssuedFirst = handle;
    }
    gIssuedLast = handle;
}

}  // namespace

ResultCode wZEBLockSessionTable() {
    ZebMutexHandle mutex = gTableMutex.load(std::memory_order_acquire);
    if (mutex == nullptr) return ZEB_NOT_INITIALIZED;
    ZebWaitResult wait = zebWaitMutex(mutex, gTableWaitMs.load(std::memory_order_relaxed));
    // An abandoned mutex is ours now; the list is per process, so a holder
    // that died in another process left it consistent.
    if (wait == ZEB_WAIT_ACQUIRED || wait == ZEB_WAIT_ABANDONED) return ZEB_SUCCESS;
    return ZEB_RESOURCE_BUSY;
}

void zebSetSessionTableWait(uint32_t milliseconds) {
    gTableWaitMs.store(milliseconds == 0 ? kTableWaitMs : milliseconds, std::memory_order_relaxed);
}

ResultCode wZEBUnlockSessionTable() {
    ZebMutexHandle mutex = gTableMutex.load(std::memory_order_acquire);
    if (mutex != nullptr) zebReleaseMutex(mutex);
    return ZEB_SUCCESS;
}

ResultCode wZEBInitSessionTable() {
    wZEBTrace("wZEBInitSessionTable()");
    if (gTableMutex.load(std::memory_order_acquire) == nullptr) {
        ResultCode rc = ZEB_SUCCESS;
        errno = 0;
        ZebMutexHandle mutex = zebCreateSecuredMutex(kTableMutexName, &rc);
        if (mutex == nullptr) {
            if (rc != ZEB_SUCCESS) return rc;
            return errno == ENOMEM ? ZEB_NO_MEMORY : ZEB_INTERNAL_ERROR;
        }
        gTableMutex.store(mutex, std::memory_order_release);
    }
    drawCounter();
    return ZEB_SUCCESS;
}

// When the lock cannot be had twice, the listed sessions are left listed
// (sockets open, records owned, count and counter as they were) rather than
// dropped: another thread may be using the list, and forgetting it would
// leak every record. The mutex handle is still closed, so the table reads
// as absent until the next set-up, which finds the sessions again; the
// next free that gets the lock releases them.
void wZEBFreeSessionTable() {
    wZEBTrace("wZEBFreeSessionTable()");
    bool locked = wZEBLockSessionTable() == ZEB_SUCCESS || wZEBLockSessionTable() == ZEB_SUCCESS;
    if (locked) {
        while (gHead != nullptr) {
            SessionListNode *node = gHead;
            SessionRecord *record = node->record;
            // 0 and below mean "no connection yet": never the caller's stdin.
            if (record != nullptr && record->socketHandle > 0) TKN_closesocket(record->socketHandle);
            gHead = node->next;
            zebFree(node);
            wZEBFreeSessionRecord(record);
        }
        drawCounter();
        gCount = 0;
        gHead = nullptr;
        wZEBUnlockSessionTable();
    }
    ZebMutexHandle mutex = gTableMutex.exchange(nullptr, std::memory_order_acq_rel);
    if (mutex != nullptr) zebCloseMutex(mutex);
}

ResultCode wZEBAddSessionToTable(SessionRecord *record, SessionHandle *handle) {
    wZEBTrace("wZEBAddSessionToTable()");
    if (record == nullptr || handle == nullptr) return ZEB_INVALID_PARAMETER;
    // Allocated before the lock is taken, so a failure changes nothing.
    ZebPtr<SessionListNode> node = zebNewZeroed<SessionListNode>();
    if (!node) return ZEB_NO_MEMORY;
    ResultCode rc = wZEBLockSessionTable();
    if (rc != ZEB_SUCCESS) return rc;
    ++gCounter;
    noteIssued(gCounter);
    record->handle = gCounter;
    node->record = record;
    node->next = gHead;
    gHead = node.release();
    *handle = gCounter;
    ++gCount;
    wZEBUnlockSessionTable();
    return ZEB_SUCCESS;
}

ResultCode wZEBRemoveSessionFromTable(SessionHandle handle) {
    wZEBTrace("wZEBRemoveSessionFromTable()");
    ResultCode rc = wZEBLockSessionTable();
    if (rc != ZEB_SUCCESS) return rc;
    for (SessionListNode **link = &gHead; *link != nullptr; link = &(*link)->next) {
        SessionListNode *node = *link;
        if (node->record == nullptr || node->record->handle != handle) continue;
        *link = node->next;
        SessionRecord *record = node->record;
        zebFree(node);
        wZEBFreeSessionRecord(record);
        --gCount;
        wZEBUnlockSessionTable();
        return ZEB_SUCCESS;
    }
    wZEBUnlockSessionTable();
    return ZEB_INVALID_HANDLE;
}

ResultCode wZEBGetSessionInfoFromTable(SessionHandle handle, SessionRecord **record) {
    wZEBTrace("wZEBGetSessionInfoFromTable()");
    if (record == nullptr) return ZEB_INVALID_PARAMETER;
    *record = nullptr;
    ResultCode rc = wZEBLockSessionTable();
    if (rc != ZEB_SUCCESS) return rc == ZEB_RESOURCE_BUSY ? ZEB_RESOURCE_BUSY : ZEB_INVALID_HANDLE;
    for (SessionListNode *node = gHead; node != nullptr; node = node->next) {
        if (node->record != nullptr && node->record->handle == handle) {
            *record = node->record;
            break;
        }
    }
    wZEBUnlockSessionTable();
    return *record != nullptr ? ZEB_SUCCESS : ZEB_INVALID_HANDLE;
}

ResultCode wZEBIsSessionTableEmpty(int *empty) {
    if (empty == nullptr) return ZEB_INVALID_PARAMETER;
    *empty = 0;
    ResultCode rc = wZEBLockSessionTable();
    if (rc != ZEB_SUCCESS) return rc;
    if (gCount == 0) *empty = 1;
    wZEBUnlockSessionTable();
    return ZEB_SUCCESS;
}

void wZEBFreeSessionRecord(SessionRecord *record) {
    // The whole record is wiped: key, password digest and the rest.
    if (record == nullptr) return;
    zebFreeSessionRoom(record->room);
    zebFreeSecret(record, sizeof *record);
}
