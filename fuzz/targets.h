// Fuzz entry points of the byte parsers. Each takes arbitrary bytes; the
// same entries run as libFuzzer targets (configure with clang and
// -DZEB_FUZZ=ON) and, in every build, over the corpus checked in under
// fuzz/corpus/<name>/ (test_fuzz_replay).
#pragma once

#include <cstddef>
#include <cstdint>

typedef int (*ZebFuzzEntry)(const uint8_t *data, size_t size);

struct ZebFuzzTarget {
    const char *name;
    ZebFuzzEntry entry;
};

// The table of targets, ended by an entry with a null name.
extern const ZebFuzzTarget kZebFuzzTargets[];
