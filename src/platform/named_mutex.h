// Named mutexes shared by the processes of one user, standing in for the
// Windows named mutex: create-or-open by name, wait with a time-out,
// release, close. A holder that dies leaves the mutex "abandoned"; the next
// waiter gets it. Closing never removes the object from under other
// processes. Recursive for the owning thread, as on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/security.h"

struct ZebNamedMutex;
typedef ZebNamedMutex *ZebMutexHandle;

enum ZebWaitResult {
    ZEB_WAIT_ACQUIRED = 0,   // got it
    ZEB_WAIT_ABANDONED = 1,  // got it; the previous holder died holding it
    ZEB_WAIT_TIMEOUT = 2,
    ZEB_WAIT_FAILED = 3
};

// Creates the mutex, or opens it when another process of the same user made
// it first; not initially owned. attributes may be null (default security,
// which is the same owner-only access). Returns null on failure, with errno
// ENOMEM when memory ran out.
ZebMutexHandle zebCreateNamedMutex(const char *name,
                                   const ZebSecurityAttributes *attributes);
// Creates the mutex as the library's shared mutexes are made: with the
// attributes of wZEBInitSecurityAttributes where the system has per-user
// access control (wZEBIsNTFamily), else with default security. Null on
// failure, with *attributesResult holding the attributes' failure, or
// ZEB_SUCCESS when the mutex itself could not be made (errno ENOMEM when
// memory ran out).
ZebMutexHandle zebCreateSecuredMutex(const char *name, ResultCode *attributesResult);
// Waits at most timeoutMs milliseconds on the monotonic clock.
ZebWaitResult zebWaitMutex(ZebMutexHandle mutex, uint32_t timeoutMs);
// Releases one level of ownership if this thread owns the mutex; a release
// by a thread that does not own it does nothing. Returns true if released.
bool zebReleaseMutex(ZebMutexHandle mutex);
// Closes this process's handle; the named object stays for other processes.
void zebCloseMutex(ZebMutexHandle mutex);

// Test seam: a namespace put in front of every mutex name from now on, so
// that concurrent test processes do not share (and stall) each other's
// mutexes. Null or empty restores the plain names.
void zebSetMutexNamespace(const char *prefix);

// The folder that holds this process's named objects (see named_mutex.cpp),
// without making it; false when the user can have none.
bool zebMutexFolder(char *path, size_t size);
// Test seam: the shared folder in which the private folder is made instead
// of the user's runtime folder or /dev/shm. Null or empty restores them.
void zebSetMutexSharedBase(const char *folder);
