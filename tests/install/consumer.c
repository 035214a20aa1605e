/* A caller built against the installed library, found through pkg-config. */
#include <dwipapi32w.h>

#include <stdio.h>

int main(void) {
    LicenseAttributes attributes;
    char text[64];
    if (KVDOzebInitLicenseAttributes(&attributes) != ZEB_SUCCESS) return 1;
    /* No session was ever opened: every session call is refused. */
    if (KVDOzebGetLastErrorMessage(7, text, (int32_t)sizeof text, 0) != ZEB_INVALID_HANDLE) return 2;
    puts("installed library works");
    return 0;
}
