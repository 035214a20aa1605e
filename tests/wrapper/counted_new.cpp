/*
 * Replaces the program's global operator new and delete with malloc and free, and lets one thread
 * count its allocations and make a chosen one throw std::bad_alloc. The array and nothrow forms of
 * new go through the plain one, so one counter sees them all.
 */
#include "counted_new.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local long tMade = 0;
thread_local long tFailAt = 0;  // the allocation that fails; 0: none

}  // namespace

void *operator new(std::size_t size) {
    // Counting starts at 1, so a tFailAt of 0 matches nothing. With 3, the third allocation throws
    // and the fourth succeeds again.
    if (tCounting && ++tMade == tFailAt) throw std::bad_alloc();
    // malloc(0) may give null, which would pass for exhausted memory.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return ::operator new(size, tag); }
// Every form of delete to match, so that a sanitizer's own operators never
// see memory of these.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace zebtest {

long allocationsFailingAt(long n, const std::function<ResultCode()> &call, ResultCode &rc) {
    tMade = 0;
    tFailAt = n;
    tCounting = true;
    rc = call();
    tCounting = false;
    tFailAt = 0;
    return tMade;
}

}  // namespace zebtest
