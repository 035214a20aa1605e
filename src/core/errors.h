// Result code messages and the recording of failures.
#pragma once

#include "dwipapi32w.h"

// Writes the message of code (at most length - 1 characters, terminated);
// 1, or 0 when buffer is null or length below 1.
int wZEBGetErrorMessage(ResultCode code, char *buffer, int length);
// Traces the message of code and makes it the last error text of the
// session handle names, if it is listed. Returns code.
ResultCode wZEBRecordError(SessionHandle handle, ResultCode code);
// Traces the message of code only. Returns code.
ResultCode wZEBTraceError(ResultCode code);
