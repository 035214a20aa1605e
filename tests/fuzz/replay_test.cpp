// Replays the fuzz corpus through every parser entry, each input whole and
// cut at every length, so that the parsers' handling of arbitrary and
// truncated input is exercised in every build (and under the sanitizers).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/targets.h"

// The table replayed: the client's parsers unless told otherwise.
#ifndef ZEB_FUZZ_TABLE
#define ZEB_FUZZ_TABLE kZebFuzzTargets
#endif

namespace fs = std::filesystem;

static std::string readAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FuzzCorpus : public ::testing::TestWithParam<ZebFuzzTarget> {};

TEST_P(FuzzCorpus, EveryInputAndEveryPrefix) {
    const ZebFuzzTarget target = GetParam();
    fs::path dir = fs::path(ZEB_FUZZ_CORPUS_DIR) / target.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int files = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::string input = readAll(entry.path());
        for (size_t cut = 0; cut <= input.size(); ++cut)
            target.entry(reinterpret_cast<const uint8_t *>(input.data()), cut);
        ++files;
    }
    EXPECT_GT(files, 0) << "no corpus for " << target.name;
}

static std::vector<ZebFuzzTarget> allTargets() {
    std::vector<ZebFuzzTarget> targets;
    for (const ZebFuzzTarget *t = ZEB_FUZZ_TABLE; t->name != nullptr; ++t) targets.push_back(*t);
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzCorpus, ::testing::ValuesIn(allTargets()),
                         [](const auto &info) { return std::string(info.param.name); });
