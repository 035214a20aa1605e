// The library's own seeded pseudo-random generator (values 0 to 32767), so
// that the library never reseeds or draws from the caller's rand().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

void zebSeedRandom(uint32_t seed);
int zebRandom();

// The operating system's random source, behind a table that tests replace
// to fail it. getRandom has getrandom's shape: bytes given, or -1 and errno.
struct ZebRandomSourceTable {
    ssize_t (*getRandom)(void *buffer, size_t length, unsigned flags);
};

// Replaces the table; null restores the system's source.
void zebSetRandomSourceTable(const ZebRandomSourceTable *table);

// Fills buffer with up to size bytes of the random source, resuming after
// interruptions and short reads; returns the bytes filled (the rest is left
// as it was when the source fails).
size_t zebRandomBytes(unsigned char *buffer, size_t size);
