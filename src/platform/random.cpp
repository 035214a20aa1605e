// The library's own linear congruential generator (the classic constants),
// so the caller's rand() sequence is never reseeded or consumed.
#include "platform/random.h"

#include <atomic>

namespace {
std::atomic<uint32_t> gState{1};

uint32_t step(uint32_t s) { return s * 214013u + 2531011u; }
}  // namespace

void zebSeedRandom(uint32_t seed) { gState.store(seed, std::memory_order_relaxed); }

int zebRandom() {
    // Compare-and-swap so concurrent callers each advance the state once.
    uint32_t old = gState.load(std::memory_order_relaxed);
    uint32_t next = step(old);
    while (!gState.compare_exchange_weak(old, next, std::memory_order_relaxed)) next = step(old);
    return static_cast<int>((next >> 16) & 0x7fffu);
}
