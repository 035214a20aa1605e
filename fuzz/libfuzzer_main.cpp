// libFuzzer entry for the target named by ZEB_FUZZ_NAME, in the table
// ZEB_FUZZ_TABLE (the client's unless told otherwise).
#include <cstring>

#include "fuzz/targets.h"

#ifndef ZEB_FUZZ_TABLE
#define ZEB_FUZZ_TABLE kZebFuzzTargets
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ZebFuzzEntry entry = [] {
        for (const ZebFuzzTarget *t = ZEB_FUZZ_TABLE; t->name != nullptr; ++t)
            if (std::strcmp(t->name, ZEB_FUZZ_NAME) == 0) return t->entry;
        return static_cast<ZebFuzzEntry>(nullptr);
    }();
    return entry != nullptr ? entry(data, size) : 0;
}
