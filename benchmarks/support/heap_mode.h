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

#include <cstdio>
#include <cstring>

namespace bench {

// False for an unknown mode. An allocator that ignores the settings (the
// sanitizers' own) is only reported.
inline bool setHeapMode(const char *mode) {
    bool set = true;
    if (std::strcmp(mode, "returned") == 0)
        set = mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1;
    else if (std::strcmp(mode, "kept") == 0)
        set = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
    else if (std::strcmp(mode, "default") != 0)
        return false;
    if (!set) std::fprintf(stderr, "the allocator ignores the heap mode %s\n", mode);
    return true;
}

}  // namespace bench
