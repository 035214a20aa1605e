// The library's own linear congruential generator (the classic constants),
// so the caller's rand() sequence is never reseeded or consumed.
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<uint32_t> gState{1};

uint32_t step(uint32_t s) { return s * 214013u + 2531011u; }

const ZebRandomSourceTable kSystemSource = {::getrandom};
std::atomic<const ZebRandomSourceTable *> gSource{&kSystemSource};
}  // namespace

void zebSeedRandom(uint32_t seed) { gState.store(seed, std::memory_order_relaxed); }

int zebRandom() {
    // Compare-and-swap so concurrent callers each advance the state once.
    uint32_t old = gState.load(std::memory_order_relaxed);
    uint32_t next = step(old);
    while (!gState.compare_exchange_weak(old, next, std::memory_order_relaxed)) next = step(old);
    return static_cast<int>((next >> 16) & 0x7fffu);
}

void zebSetRandomSourceTable(const ZebRandomSourceTable *table) {
    gSource.store(table != nullptr ? table : &kSystemSource, std::memory_order_release);
}

size_t zebRandomBytes(unsigned char *buffer, size_t size) {
    if (buffer == nullptr) return 0;
    const ZebRandomSourceTable *source = gSource.load(std::memory_order_acquire);
    size_t done = 0;
    while (done < size) {
        ssize_t n = source->getRandom(buffer + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}
