/* The public header compiles as C99 and its functions link from C. */
#include "dwipapi32w.h"

#include <string.h>

int main(void) {
    LicenseAttributes attributes;
    LicenseAttributeValue value;
    int32_t id = ATTR_NUM_OF_KEYS;
    memset(&value, 0, sizeof value);
    if (KVDOzebInitLicenseAttributes(&attributes) != ZEB_SUCCESS) return 1;
    value.type = ATTR_TYPE_INTEGER;
    value.value.intValue = 5;
    if (KVDOzebSetLicenseAttribute(&attributes, &id, &value) != ZEB_SUCCESS) return 2;
    memset(&value, 0, sizeof value);
    if (KVDOzebGetLicenseAttribute(&attributes, &id, &value) != ZEB_SUCCESS) return 3;
    if (value.type != ATTR_TYPE_INTEGER || value.value.intValue != 5) return 4;
    if (KVDOzebGetLicenseCount(1, "g", 1, &id, &id, 0) != ZEB_INVALID_HANDLE) return 5;
    return 0;
}
