// The 20-byte salt of the session handshake.
#pragma once

#include "dwipapi32w.h"

ResultCode wZEBGenerateSalt(unsigned char *out, int outSize);
