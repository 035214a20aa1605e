// Opening a session and running a workload through the twelve exports.
#pragma once

#include <string>

#include "dwipapi32w.h"
#include "support/protocol.h"

namespace bench {

// Opens a session with the server of zebconfig.xml on 127.0.0.1 as the
// benchmark user.
bool openSession(SessionHandle *handle);

// Runs w once through the exports on the session; false unless it
// succeeds.
bool callExport(SessionHandle handle, const Workload &w, CallOutputs *out);

// An authorization code for one default template (group "Group1", 65535
// activations from today for a year), asked on the open session; empty on
// failure, said on standard error.
std::string authorize(SessionHandle handle);

}  // namespace bench
