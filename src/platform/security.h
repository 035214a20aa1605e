// Security attributes of the named mutexes. On Linux the named objects are
// scoped to the current user (name and owner-only permissions), which is
// what the record asks for when it is filled by wZEBInitSecurityAttributes.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"

struct ZebSecurityAttributes {
    int32_t length;          // size of this record
    const void *descriptor;  // the process's one security descriptor
    int32_t inheritHandle;   // 1
};

// Fills attributes. ZEB_INVALID_PARAMETER for null, ZEB_INTERNAL_ERROR when
// the descriptor cannot be set up.
ResultCode wZEBInitSecurityAttributes(ZebSecurityAttributes *attributes);
// 1 when the system has per-user access control for named objects (always
// so on Linux), 0 otherwise.
int wZEBIsNTFamily();
