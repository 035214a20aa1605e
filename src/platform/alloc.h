// The library's one allocator seam. Every heap block of the library comes
// from here, so tests can make the n-th allocation fail and check that the
// failure is reported as ZEB_NO_MEMORY and nothing leaks.
#pragma once

#include <cstddef>
#include <memory>

void *zebMalloc(size_t size);
void *zebCalloc(size_t count, size_t size);
void *zebRealloc(void *block, size_t size);
void zebFree(void *block);
// Wipes size bytes of block before freeing it: for passwords, digests, keys.
void zebFreeSecret(void *block, size_t size);
// Wipes size bytes of block (a wipe the compiler does not drop).
void zebWipe(void *block, size_t size);

// Wipes a local holding secret bytes when it goes out of scope.
class ZebWiper {
public:
    ZebWiper(void *block, size_t size) : block_(block), size_(size) {}
    ~ZebWiper() { zebWipe(block_, size_); }
    ZebWiper(const ZebWiper &) = delete;
    ZebWiper &operator=(const ZebWiper &) = delete;

private:
    void *block_;
    size_t size_;
};

// Test seam: the n-th allocation from now (1 = the next one) fails; 0 turns
// the failure off. Counting is process-wide.
void zebAllocFailAt(long n);
// Number of allocations made since the last zebAllocFailAt call.
long zebAllocCount();

struct ZebFreeDeleter {
    void operator()(void *block) const { zebFree(block); }
};

// Owner of a block from zebMalloc/zebCalloc.
template <class T>
using ZebPtr = std::unique_ptr<T, ZebFreeDeleter>;

// zebCalloc of count elements of T, owned.
template <class T>
inline ZebPtr<T> zebNewZeroed(size_t count = 1) {
    return ZebPtr<T>(static_cast<T *>(zebCalloc(count, sizeof(T))));
}
