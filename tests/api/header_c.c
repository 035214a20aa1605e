/* The public header compiles as C99 and its functions link from C. */
#include "dwipapi32w.h"

#include <string.h>

/* The build's version is the header's. */
#define ZEB_STR2(x) #x
/* ZEB_STR expands its argument before ZEB_STR2 quotes it. Calling ZEB_STR2 directly would give the
   text "DWIPAPI32W_VERSION_MAJOR" instead of the number behind it. */
#define ZEB_STR(x) ZEB_STR2(x)
static const char kHeaderVersion[] = ZEB_STR(DWIPAPI32W_VERSION_MAJOR) "." ZEB_STR(
    DWIPAPI32W_VERSION_MINOR) "." ZEB_STR(DWIPAPI32W_VERSION_PATCH);

/* Each failed check returns its own exit status, 1 to 6, so the status alone names the step that
   failed. */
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
    /* No session has been opened, so handle 1 must be refused. */
    if (KVDOzebGetLicenseCount(1, "g", 1, &id, &id, 0) != ZEB_INVALID_HANDLE) return 5;
    if (strcmp(kHeaderVersion, ZEB_BUILD_VERSION) != 0) return 6;
    return 0;
}
