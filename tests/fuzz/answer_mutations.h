// Feeds one answer message, whole, cut at every byte and with each byte
// changed in turn, to the client's envelope check and then to the parser
// of its body: always a result code, and never a changed body let through
// as a good one (a change in the header's values may pass the envelope,
// which does not compare them; the exchange does).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "net/envelope.h"

namespace zebtest {

inline ZebFuzzEntry fuzzEntryNamed(const char *name) {
    for (const ZebFuzzTarget *t = kZebFuzzTargets; t->name != nullptr; ++t)
        if (std::strcmp(t->name, name) == 0) return t->entry;
    return nullptr;
}

inline bool isResultCode(ResultCode rc) { return rc == ZEB_SUCCESS || (rc >= 10001 && rc <= 10035); }

// Runs one received text through the envelope check (under key, 16 bytes)
// and, when it passes, its body through the parser. Returns the code.
inline ResultCode receiveAnswer(const std::string &received, const unsigned char *key, ZebFuzzEntry parser,
                                std::string *body) {
    std::vector<char> buffer(ZEB_MAX_MESSAGE + 1, 0);
    std::memcpy(buffer.data(), received.data(), std::min<size_t>(received.size(), ZEB_MAX_MESSAGE));
    ZebContextPtr context = zebNewExchangeContext();
    if (!context) return ZEB_NO_MEMORY;
    std::memcpy(context->sessionKey, key, 16);
    ResultCode rc = wZEBCheckResponseMessage(context.get(), buffer.data());
    *body = context->respData;
    if (rc == ZEB_SUCCESS) parser(reinterpret_cast<const uint8_t *>(body->data()), body->size());
    return rc;
}

// whole must open to body under key.
inline void mutateAnswer(const std::string &whole, const std::string &body, const unsigned char *key,
                         ZebFuzzEntry parser) {
    std::string got;
    ASSERT_EQ(receiveAnswer(whole, key, parser, &got), ZEB_SUCCESS);
    ASSERT_EQ(got, body);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        ResultCode rc = receiveAnswer(whole.substr(0, cut), key, parser, &got);
        EXPECT_NE(rc, ZEB_SUCCESS) << "cut at " << cut;
        EXPECT_TRUE(isResultCode(rc)) << rc;
    }
    for (size_t cut = 0; cut <= body.size(); ++cut) parser(reinterpret_cast<const uint8_t *>(body.data()), cut);
    for (size_t at = 0; at < whole.size(); ++at) {
        std::vector<std::string> changes;
        for (unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
            changes.push_back(whole);
            changes.back()[at] = static_cast<char>(changes.back()[at] ^ flip);
        }
        for (char put : {'<', '>', '"', '&', '\0'}) {
            changes.push_back(whole);
            changes.back()[at] = put;
        }
        for (const std::string &changed : changes) {
            ResultCode rc = receiveAnswer(changed, key, parser, &got);
            EXPECT_TRUE(isResultCode(rc)) << rc << " at " << at;
            if (rc == ZEB_SUCCESS) {
                EXPECT_EQ(got, body) << "byte " << at << " changed";
            }
        }
        if (at < body.size()) {
            std::string changed = body;
            changed[at] = static_cast<char>(changed[at] ^ 0x20);
            parser(reinterpret_cast<const uint8_t *>(changed.data()), changed.size());
        }
    }
}

}  // namespace zebtest
