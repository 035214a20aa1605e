// Session open (the salted handshake) and close.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"
#include "ops/open_request.h"

// Empties the session table, reads zebconfig.xml, checks the arguments,
// runs the handshake and lists the new session. *handle is written only on
// success. Failures are traced (there is no session to record them on).
ResultCode vZEBOpenSession(const char *serverName, int32_t serverNameLength,
                           const UserCredentials *credentials, const char *lang,
                           int32_t languageLength, SessionHandle *handle,
                           int32_t reserved);
// Sends the close request without awaiting an answer, closes the
// connection and removes the session. ZEB_SUCCESS also when the request
// could not be sent.
ResultCode vZEBCloseSession(SessionHandle handle);
