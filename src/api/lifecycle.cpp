// Library initialisation on the first open and tear-down when no session is
// left. Both run under one lock of the process: the named initialisation
// mutex cannot guard its own creation, and two threads making the first
// call at once must not create anything twice. The lock is never held by
// the callers of these two, and nothing under it takes it again.
#include "api/lifecycle.h"

#include <mutex>

#include "core/session_table.h"
#include "protect/algorithms.h"
#include "sockets/socket_layer.h"
#include "platform/named_mutex.h"
#include "trace/trace.h"

namespace {

constexpr const char *kInitMutexName = "KVDOZEBinitLibMutex";

std::mutex gLifecycleLock;
int gInitialised = 0;                // guarded by gLifecycleLock
ZebMutexHandle gInitMutex = nullptr;  // guarded by gLifecycleLock

}  // namespace

ResultCode wZEBInitLibrary() {
    wZEBTrace("wZEBInitLibrary()");
    std::lock_guard<std::mutex> guard(gLifecycleLock);

    if (gInitMutex == nullptr) {
        ResultCode rc = ZEB_SUCCESS;
        gInitMutex = zebCreateSecuredMutex(kInitMutexName, &rc);
        if (gInitMutex == nullptr) return rc != ZEB_SUCCESS ? rc : ZEB_FAILED;
    }
    if (gInitialised != 0) return ZEB_SUCCESS;

    // OpenSSL and the two algorithms, once for the process: a failure here
    // is reported now, not at some later request.
    ResultCode crypto = wZEBInitAlgorithms();
    if (crypto != ZEB_SUCCESS) return crypto;

    // A socket library that does not load shows up when a socket is made.
    (void)wZEBLoadSocketLibrary();
    // A failure below leaves what exists in place; the next call goes on
    // from there, each step skipping what is already made.
    if (wZEBInitSessionTable() != ZEB_SUCCESS) return ZEB_INTERNAL_ERROR;
    if (wZEBInitTrace() != ZEB_SUCCESS) return ZEB_INTERNAL_ERROR;
    gInitialised = 1;
    return ZEB_SUCCESS;
}

ResultCode wZEBCleanupLibrary() {
    std::lock_guard<std::mutex> guard(gLifecycleLock);

    int empty = 0;
    ResultCode rc = wZEBIsSessionTableEmpty(&empty);
    if (rc != ZEB_SUCCESS) return rc;
    if (empty == 0 || gInitialised == 0) return ZEB_SUCCESS;

    wZEBFreeSessionTable();
    wZEBFreeTrace();
    gInitialised = 0;
    if (gInitMutex != nullptr) {
        zebCloseMutex(gInitMutex);
        gInitMutex = nullptr;
    }
    // Cleanup while the socket library is still loaded, then unload it.
    (void)TKN_WSACleanup();
    (void)wZEBUnloadSocketLibrary();
    return ZEB_SUCCESS;
}
