// The trace log: zebtrace.log in the current directory (level 2), message
// boxes (level 1) or nothing (level 0, the default).
#pragma once

#include "dwipapi32w.h"

#define ZEB_TRACE_OFF 0
#define ZEB_TRACE_MESSAGE_BOX 1
#define ZEB_TRACE_FILE 2

// Writes one entry. Texts that do not come from the library are passed as
// the argument of "%s" (or "%.*s" with their length), never as the format.
ResultCode wZEBTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Whether an entry would be written now: the trace mutex exists and the
// level is not off. Read without the lock: a routine tests it before it
// does any work for an entry.
bool zebTraceEnabled();
ResultCode wZEBInitTrace();
ResultCode wZEBFreeTrace();
ResultCode wZEBSetTraceLevel(int level);
ResultCode wZEBGetTraceLevel(int *level);
