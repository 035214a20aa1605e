// The local host's name.
#pragma once

#include "dwipapi32w.h"

ResultCode wZEBGetLocalHostName(char *buffer, int size);
ResultCode wZEBGetLocalHostNameUtf8(char *out, int outSize);
