// This test program's operator new, which a test can make fail on its own
// thread (other threads, such as the scripted peer's, are never counted).
#pragma once

#include <functional>

#include "dwipapi32w.h"

namespace zebtest {

// Runs call with the n-th operator new of this thread failing (0: none) and
// gives the number of allocations it made; rc receives call's result.
long allocationsFailingAt(long n, const std::function<ResultCode()> &call, ResultCode &rc);

}  // namespace zebtest
