// The library's own seeded pseudo-random generator (values 0 to 32767), so
// that the library never reseeds or draws from the caller's rand().
#pragma once

#include <cstdint>

void zebSeedRandom(uint32_t seed);
int zebRandom();
