// The 20-byte salt of the session handshake.
#pragma once

#include "dwipapi32w.h"

#define ZEB_SALT_BLOCK_SIZE 104

ResultCode wZEBGenerateSalt(unsigned char *out, int outSize);
// Fills the ZEB_SALT_BLOCK_SIZE bytes that wZEBGenerateSalt hashes: ten
// little-endian 32-bit clock words (calendar time, high and low half of the
// high-resolution counter, UTC year, month, day, hour, minute, second,
// milliseconds), then 64 random bytes. A null block is ignored.
void wZEBFillSaltBlock(unsigned char *block);
