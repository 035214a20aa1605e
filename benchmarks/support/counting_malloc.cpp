/*
 * Replaces the process's malloc family with wrappers that call glibc's own entry points and keep
 * running totals in relaxed atomics. Each allocating wrapper passes its block to the same
 * accounting, and frees take it off again before the block goes back. A watch object around each
 * wrapper notes whether the program break moved. Under a sanitizer the wrappers are left out and
 * the query functions return false and zeros, so callers should ask heapCounting before they trust
 * a figure.
 */
#include "support/counting_malloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEB_BENCH_NO_COUNTING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define ZEB_BENCH_NO_COUNTING 1
#endif
#endif

#ifdef ZEB_BENCH_NO_COUNTING

namespace bench {
bool heapCounting() { return false; }
HeapCounts heapCounts() { return HeapCounts{}; }
void resetHeapPeak() {}
}  // namespace bench

#else

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern "C" {
// These are glibc's internal names for its allocator. The wrappers must call them, since a call to
// malloc from inside malloc would come back here.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Constant-initialised, so they work for allocations made before any constructor has run.
std::atomic<int64_t> gAllocations{0}, gFrees{0}, gBytes{0}, gLive{0}, gPeak{0}, gBreakMoves{0};

// Two sizes are kept: gBytes takes what was asked, gLive what the block can really hold. On 64-bit
// glibc malloc(100) adds 100 to the first and 104 to the second. A failed allocation counts as
// nothing.
void added(void *block, size_t asked) {
    if (block == nullptr) return;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(static_cast<int64_t>(asked), std::memory_order_relaxed);
    int64_t live = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(block)),
                                   std::memory_order_relaxed) +
                   static_cast<int64_t>(malloc_usable_size(block));
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

// Must run before the block is freed, because its usable size is read from the block. That is the
// same measure added used, so the two cancel out.
void removed(void *block) {
    if (block == nullptr) return;
    gFrees.fetch_add(1, std::memory_order_relaxed);
    gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

// The break moves only inside the allocator: compared around each call.
struct BreakWatch {
    // sbrk(0) reads the break without moving it. Each wrapper declares its watch first, so the
    // destructor compares after all other work is done.
    void *before = sbrk(0);
    ~BreakWatch() {
        if (sbrk(0) != before) gBreakMoves.fetch_add(1, std::memory_order_relaxed);
    }
};

void *aligned(size_t alignment, size_t size) {
    BreakWatch watch;
    void *block = __libc_memalign(alignment, size);
    added(block, size);
    return block;
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
    BreakWatch watch;
    void *block = __libc_malloc(size);
    added(block, size);
    return block;
}

void *calloc(size_t count, size_t size) {
    BreakWatch watch;
    void *block = __libc_calloc(count, size);
    // The product is used only if the block is not null. calloc fails when it overflows, so a
    // wrapped value is not counted.
    added(block, count * size);
    return block;
}

void *realloc(void *block, size_t size) {
    BreakWatch watch;
    if (block == nullptr) {
        void *fresh = __libc_malloc(size);
        added(fresh, size);
        return fresh;
    }
    if (size == 0) {  // frees the block, as the C library does
        removed(block);
        __libc_free(block);
        return nullptr;
    }
    // Read before the call, since the old block may be gone afterwards.
    int64_t old = static_cast<int64_t>(malloc_usable_size(block));
    void *moved = __libc_realloc(block, size);
    if (moved == nullptr) return nullptr;  // the block stays as it was
    // A resize counts as an allocation but not as a free: malloc, realloc and free of one block
    // give 2 allocations and 1 free.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    // The old size goes off before the new one is added, so growing a block from 104 to 200 usable
    // bytes raises live by 96 and the peak does not see 304.
    gLive.fetch_sub(old, std::memory_order_relaxed);
    int64_t live = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(moved)),
                                   std::memory_order_relaxed) +
                   static_cast<int64_t>(malloc_usable_size(moved));
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return moved;
}

void free(void *block) {
    BreakWatch watch;
    removed(block);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size) { return aligned(alignment, size); }
void *aligned_alloc(size_t alignment, size_t size) { return aligned(alignment, size); }
void *valloc(size_t size) { return aligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }
int posix_memalign(void **out, size_t alignment, size_t size) {
    void *block = aligned(alignment, size);
    // The error is the return value here, and *out is left as it was.
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

}  // extern "C"

namespace bench {

bool heapCounting() { return true; }

HeapCounts heapCounts() {
    // The six loads are separate, so the figures belong together only while no other thread
    // allocates.
    return HeapCounts{gAllocations.load(), gFrees.load(), gBytes.load(),
                      gLive.load(),        gPeak.load(),  gBreakMoves.load()};
}

void resetHeapPeak() { gPeak.store(gLive.load()); }

}  // namespace bench

#endif
