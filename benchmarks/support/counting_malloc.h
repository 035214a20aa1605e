// A counting allocator for the heap benchmark: malloc and its relatives,
// defined in the benchmark program, count every block and pass it on to
// the C library's own allocator. Every heap block of the process is seen:
// the library's, Expat's, OpenSSL's and the C++ runtime's. Not built under
// the sanitizers, which bring their own allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

struct HeapCounts {
    int64_t allocations;  // malloc, calloc, realloc and aligned calls
    int64_t frees;
    int64_t bytes;        // bytes asked for
    int64_t live;         // usable bytes of the blocks not yet freed
    int64_t peak;         // highest live since the last resetPeak
    int64_t breakMoves;   // allocator calls after which the program break had moved
};

// Whether the counting allocator is in this program.
bool heapCounting();
HeapCounts heapCounts();
// Starts a new peak at the present live bytes.
void resetHeapPeak();

}  // namespace bench
