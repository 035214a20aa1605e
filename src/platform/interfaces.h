// The host's network interfaces, behind a table that tests replace to fail
// the list or to give one of their own.
#pragma once

#include <ifaddrs.h>

struct ZebInterfaceTable {
    int (*getInterfaces)(struct ifaddrs **list);  // getifaddrs: 0, or -1 and errno
    void (*freeInterfaces)(struct ifaddrs *list);  // freeifaddrs
};

// Replaces the table; null restores the system's calls.
void zebSetInterfaceTable(const ZebInterfaceTable *table);

// The interface list through the table; free it with zebFreeInterfaces.
int zebGetInterfaces(struct ifaddrs **list);
void zebFreeInterfaces(struct ifaddrs *list);
