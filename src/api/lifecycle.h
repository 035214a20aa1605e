// Library initialisation on the first open and tear-down when no session is
// left.
#pragma once

#include "dwipapi32w.h"

ResultCode wZEBInitLibrary();
ResultCode wZEBCleanupLibrary();
