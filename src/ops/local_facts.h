// The local facts the opening request carries.
#pragma once

#include "dwipapi32w.h"

// The name of the user the process runs as, in the caller's character set
// and in UTF-8.
ResultCode wZEBGetSystemUserName(char *buffer, int size);
ResultCode wZEBGetSystemUserNameUtf8(char *buffer, int size);
// Dotted IPv4 address of this host (size at least 16): the address of the
// host name, else the first non-loopback interface address, else 127.0.0.1.
ResultCode wZEBGetLocalAddress(char *buffer, int size);
// The stand-in for a host name without an address: the first non-loopback
// IPv4 address of the interfaces, else 127.0.0.1 (size at least 16).
ResultCode wZEBGetInterfaceAddress(char *buffer, int size);
