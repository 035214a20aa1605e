// Replays the checked-in malformed and hostile documents of tests/xml/corpus
// (and every cut of them) through the reader: each gives a result and a
// sound list, never a crash or a read or write out of bounds.
#include "xml/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> corpus() {
    std::vector<std::string> docs;
    const std::filesystem::path dir = std::filesystem::path(ZEB_VECTORS_DIR) / ".." / "xml" / "corpus";
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        docs.push_back(s.str());
    }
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

TEST(XmlCorpus, ReplayThroughParse) {
    const std::vector<std::string> docs = corpus();
    ASSERT_GE(docs.size(), 10u);
    for (const std::string &doc : docs) {
        for (int capacity : {0, 1, 6, 54}) checkParse(doc, capacity);
        const size_t step = std::max<size_t>(1, doc.size() / 64);
        for (size_t cut = 0; cut < doc.size(); cut += step) checkParse(doc.substr(0, cut), 6);
    }
}

TEST(XmlCorpus, ReplayThroughInnerText) {
    for (const std::string &doc : corpus()) {
        const std::string text(doc.c_str());  // up to a zero byte, as callers pass it
        for (const char *name : {"a", "configuration", "port", "", "lolz", "n"}) {
            for (int size : {0, 1, 16, 20000}) {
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
}

}  // namespace
