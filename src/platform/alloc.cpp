/*
 * Passes heap requests to the C library and counts each malloc, calloc and realloc in one
 * process-wide counter, so a chosen request can return null. Frees and wipes are not counted.
 */
#include "platform/alloc.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> gFailAt{0};
std::atomic<long> gCount{0};

// True when this allocation is the one a test asked to fail.
bool shouldFail() {
    long n = ++gCount;
    long at = gFailAt.load(std::memory_order_relaxed);
    return at > 0 && n == at;
}
}  // namespace

void *zebMalloc(size_t size) {
    if (shouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void *zebCalloc(size_t count, size_t size) {
    if (shouldFail()) return nullptr;
    if (count == 0 || size == 0) return std::calloc(1, 1);
    return std::calloc(count, size);
}

void *zebRealloc(void *block, size_t size) {
    if (shouldFail()) return nullptr;
    // An injected failure returns before this call, so the old block stays valid and still belongs
    // to the caller, as when realloc itself fails.
    return std::realloc(block, size == 0 ? 1 : size);
}

void zebFree(void *block) { std::free(block); }

void zebFreeSecret(void *block, size_t size) {
    if (block == nullptr) return;
    OPENSSL_cleanse(block, size);
    std::free(block);
}

void zebWipe(void *block, size_t size) {
    if (block != nullptr) OPENSSL_cleanse(block, size);
}

void zebAllocFailAt(long n) {
    gCount.store(0);
    gFailAt.store(n);
}

long zebAllocCount() { return gCount.load(); }
