// The C library allocator's two steady states for the library's large
// per-call blocks, fixed by the benchmarks so that a figure does not depend
// on what the process did before (glibc moves its thresholds as blocks come
// and go; a block freed earlier can decide whether every later call gives
// its memory back):
//   returned  all blocks on the heap, the free top given back after each
//             call (brk) and faulted in again by the next: what a process
//             that allocates little else sees
//   kept      nothing given back: the library's own work alone
#pragma once

#include <malloc.h>

#include <cstring>

namespace bench {

inline bool setHeapMode(const char *mode) {
    if (std::strcmp(mode, "returned") == 0)
        return mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1;
    if (std::strcmp(mode, "kept") == 0)
        return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
    return std::strcmp(mode, "default") == 0;
}

}  // namespace bench
