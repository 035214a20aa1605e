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

// The tables of targets, each ended by an entry with a null name: the
// client library's parsers (targets.cpp) and the reference server's request
// handling (server_targets.cpp).
extern const ZebFuzzTarget kZebFuzzTargets[];
extern const ZebFuzzTarget kZebServerFuzzTargets[];
