// Security attributes of the named mutexes. Named objects are always scoped
// to the effective user (the uid is part of the object's name and the object
// is readable and writable by its owner only), so the one descriptor of the
// process just says so; it grants nothing to other users.
#include "platform/security.h"

namespace {
struct ZebSecurityDescriptor {
    int32_t revision;
    int32_t ownerOnly;
};

const ZebSecurityDescriptor gDescriptor = {1, 1};
}  // namespace

ResultCode wZEBInitSecurityAttributes(ZebSecurityAttributes *attributes) {
    if (attributes == nullptr) return ZEB_INVALID_PARAMETER;
    attributes->length = static_cast<int32_t>(sizeof *attributes);
    attributes->descriptor = &gDescriptor;
    attributes->inheritHandle = 1;
    return ZEB_SUCCESS;
}

int wZEBIsNTFamily() { return 1; }
