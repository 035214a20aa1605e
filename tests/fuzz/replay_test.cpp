// Replays the fuzz corpus through every parser entry, each input whole and
// cut at every length, so that the parsers' handling of arbitrary and
// truncated input is exercised in every build (and under the sanitizers).
// The reader's corpus (fuzz/corpus/xml) is replayed here once, with the
// soundness of what the reader, its inner-text helper and the configuration
// file reader make of each document checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz/targets.h"
#include "support/tempdir.h"
#include "xml/reader.h"

// The table replayed: the client's parsers unless told otherwise; the
// reader's corpus goes with the client's table only.
#ifndef ZEB_FUZZ_TABLE
#define ZEB_FUZZ_TABLE kZebFuzzTargets
#define ZEB_FUZZ_CLIENT_TABLE 1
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

// Every target but the reader's, whose corpus XmlCorpus replays.
static std::vector<ZebFuzzTarget> allTargets() {
    std::vector<ZebFuzzTarget> targets;
    for (const ZebFuzzTarget *t = ZEB_FUZZ_TABLE; t->name != nullptr; ++t)
        if (std::strcmp(t->name, "xml") != 0) targets.push_back(*t);
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzCorpus, ::testing::ValuesIn(allTargets()),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef ZEB_FUZZ_CLIENT_TABLE
// ---- the reader's corpus ----------------------------------------------------

namespace {

const ZebFuzzTarget &xmlTarget() {
    const ZebFuzzTarget *t = kZebFuzzTargets;
    while (t->name != nullptr && std::strcmp(t->name, "xml") != 0) ++t;
    return *t;
}

std::vector<std::string> xmlCorpus() {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(fs::path(ZEB_FUZZ_CORPUS_DIR) / "xml"))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> docs;
    for (const fs::path &file : files) docs.push_back(readAll(file));
    return docs;
}

bool terminated(const char *field, size_t size) { return ::strnlen(field, size) < size; }

void checkParse(const std::string &doc, int capacity) {
    // The text is copied to a block of exactly its length, so that a read
    // beyond the length given shows in the sanitizer build.
    std::vector<char> exact(doc.begin(), doc.end());
    std::vector<XmlElement> list(static_cast<size_t>(capacity) + 1);
    int count = capacity;
    ResultCode rc = wZEBXmlParse(exact.empty() ? "" : exact.data(), static_cast<int>(exact.size()),
                                 list.data(), &count);
    ASSERT_TRUE(rc == ZEB_SUCCESS || rc == ZEB_INVALID_XML) << rc;
    if (rc != ZEB_SUCCESS) {
        ASSERT_EQ(capacity, count);
        return;
    }
    ASSERT_GE(count, 0);
    ASSERT_LE(count, capacity);
    for (int i = 0; i < count; ++i) {
        const XmlElement &e = list[static_cast<size_t>(i)];
        ASSERT_TRUE(terminated(e.name, sizeof e.name));
        ASSERT_NE('\0', e.name[0]);
        ASSERT_TRUE(e.attributeCount >= 0 && e.attributeCount <= 10 && e.attributeCount % 2 == 0);
        for (const auto &a : e.attributes) ASSERT_TRUE(terminated(a, sizeof a));
        ASSERT_TRUE(terminated(e.text, sizeof e.text));
    }
}

void checkInnerText(const std::string &doc) {
    const std::string text(doc.c_str());  // up to a zero byte, as callers pass it
    for (const char *name : {"a", "configuration", "port", "", "lolz", "n", "Data"}) {
        for (int size : {0, 1, 16, 64, 20000}) {
            std::vector<char> out(static_cast<size_t>(size) + 1, '#');
            int length = size;
            ResultCode rc = wZEBXmlGetInnerText(text.c_str(), name, out.data(), &length);
            ASSERT_TRUE(rc == ZEB_SUCCESS || rc == ZEB_INVALID_XML || rc == ZEB_BUFFER_TOO_SMALL);
            if (rc == ZEB_SUCCESS) {
                ASSERT_LT(length, size);
                ASSERT_EQ(static_cast<size_t>(length), std::strlen(out.data()));
            } else {
                ASSERT_EQ(size, length);
            }
            ASSERT_EQ('#', out[static_cast<size_t>(size)]);
        }
    }
}

// Whatever the file holds, the settings stay within their values.
void checkAsConfigFile(const std::string &doc) {
    ScopedTempDir dir;
    dir.writeFile(ZEB_CONFIG_FILE, doc);
    LibraryConfig config;
    std::memset(&config, 0x7f, sizeof config);
    ASSERT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(ZEB_CONFIG_FILE, &config));
    EXPECT_EQ(1, config.protocol);
    EXPECT_TRUE(config.traceLevel >= 0 && config.traceLevel <= 2) << config.traceLevel;
}

TEST(XmlCorpus, ReplayThroughTheReaderAndTheConfiguration) {
    const std::vector<std::string> docs = xmlCorpus();
    ASSERT_GE(docs.size(), 10u);
    const ZebFuzzTarget &target = xmlTarget();
    ASSERT_NE(target.name, nullptr);
    for (const std::string &doc : docs) {
        // Through the fuzz entry at every length; the two large documents
        // (of many siblings and of long texts) at a thousand of them.
        const size_t every = doc.size() <= 8192 ? 1 : doc.size() / 1024;
        for (size_t cut = 0; cut <= doc.size(); cut += every)
            target.entry(reinterpret_cast<const uint8_t *>(doc.data()), cut);
    }
    for (const std::string &doc : docs) {
        SCOPED_TRACE(doc.substr(0, 60));
        for (int capacity : {0, 1, 6, 54}) checkParse(doc, capacity);
        checkInnerText(doc);
        checkAsConfigFile(doc);
        const size_t step = std::max<size_t>(1, doc.size() / 64);
        for (size_t cut = 0; cut < doc.size(); cut += step) checkParse(doc.substr(0, cut), 6);
    }
}

}  // namespace
#endif  // ZEB_FUZZ_CLIENT_TABLE
