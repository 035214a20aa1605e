// KVDOzebOpenSession and KVDOzebCloseSession: the session operations with
// the library's lazy initialisation and its tear-down when no session is
// left.
#include "api/lifecycle.h"
#include "dwipapi32w.h"
#include "ops/session.h"
#include "platform/strings.h"
#include "trace/trace.h"

extern "C" ZEB_API ResultCode KVDOzebOpenSession(const char *serverName,
                                                 int32_t serverNameLength,
                                                 const UserCredentials *credentials,
                                                 const char *lang, int32_t languageLength,
                                                 SessionHandle *handle, int32_t reserved) {
    // Written only while the library is initialised (the trace needs its
    // mutex). Texts are read no further than their lengths and widths.
    int tracedNameLength = serverNameLength < 0 ? 0 : serverNameLength > 64 ? 64 : serverNameLength;
    wZEBTrace("KVDOzebOpenSession(%.*s, %d, %d, %.*s, %d, reserved)", tracedNameLength,
              serverName != nullptr ? serverName : "", serverNameLength,
              credentials != nullptr ? static_cast<int>(zebStrnlen(credentials->authnType,
                                                                   sizeof credentials->authnType))
                                     : 0,
              static_cast<int>(sizeof(UserCredentials::userId)),
              credentials != nullptr ? credentials->userId : "", languageLength);

    if (wZEBInitLibrary() != ZEB_SUCCESS) return ZEB_INIT_FAILED;
    ResultCode rc = vZEBOpenSession(serverName, serverNameLength, credentials, lang,
                                    languageLength, handle, reserved);
    if (rc != ZEB_SUCCESS) (void)wZEBCleanupLibrary();
    return rc;
}

extern "C" ZEB_API ResultCode KVDOzebCloseSession(SessionHandle handle) {
    ResultCode rc = vZEBCloseSession(handle);
    if (rc != ZEB_SUCCESS) return rc;
    return wZEBCleanupLibrary() == ZEB_SUCCESS ? ZEB_SUCCESS : ZEB_CLEANUP_FAILED;
}
