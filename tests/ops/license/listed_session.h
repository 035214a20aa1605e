// A session record listed in the table by hand, served by the scripted peer
// under a known key, so that operations run without the open handshake.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/session_table.h"
#include "net/envelope.h"
#include "net/base64.h"
#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "support/peer/peer.h"
#include "support/vectors.h"
#include "trace/trace.h"

namespace lic {

inline const char *const kSessionId = "SID-42";
inline const char *const kKeyHex = "c6ca6ce843f0f6960f3dd23be098769a";

class Environment : public ::testing::Environment {
public:
    explicit Environment(const char *tag) : tag_(tag) {}
    void SetUp() override {
        zebSetMutexNamespace((tag_ + std::to_string(getpid()) + ".").c_str());
        wZEBInitTrace();
    }
    void TearDown() override {
        wZEBFreeSessionTable();
        wZEBFreeTrace();
    }

private:
    std::string tag_;
};

inline std::string base64(const std::string &bytes) {
    char *text = wZEBBase64EncodeNew(bytes.data(), static_cast<int>(bytes.size()));
    std::string out = text != nullptr ? text : "";
    zebFree(text);
    return out;
}

// The body of the first vector of bodies.json whose description begins so.
inline std::string vectorBody(const std::string &whatPrefix) {
    const nlohmann::json vectors = loadVectors("bodies.json");
    for (const auto &c : vectors["cases"])
        if (c["what"].get<std::string>().rfind(whatPrefix, 0) == 0) return c["body"];
    ADD_FAILURE() << "no vector " << whatPrefix;
    return {};
}

// Lists a record for the peer (no connection yet: the first exchange makes
// it and the session keeps it) and answers every request with the handler.
struct ListedSession {
    ScriptedPeer peer;
    SessionHandle handle = 0;
    SessionRecord *record = nullptr;
    int seqNum = 6;

    explicit ListedSession(ScriptedPeer::Handler handler, int protocol = ZEB_PROTOCOL_TCP) {
        std::string key = hexToBytes(kKeyHex);
        peer.setSessionKey(reinterpret_cast<const unsigned char *>(key.data()));
        peer.serveSession("nobody", "unused", kSessionId, "", std::move(handler));
        EXPECT_EQ(wZEBInitSessionTable(), ZEB_SUCCESS);
        auto *r = static_cast<SessionRecord *>(zebCalloc(1, sizeof(SessionRecord)));
        if (r == nullptr) {
            ADD_FAILURE() << "no memory";
            return;
        }
        r->size = sizeof(SessionRecord);
        std::strcpy(r->serverHost, "127.0.0.1");
        r->protocol = protocol;
        r->port = peer.port();
        r->timeoutMinutes = 1;
        r->seqNum = seqNum;
        std::strcpy(r->sessionId, kSessionId);
        std::memcpy(r->sessionKey, key.data(), sizeof r->sessionKey);
        std::strcpy(r->lang, "en-US");
        std::strcpy(r->lastErrorText, "earlier text");
        if (wZEBAddSessionToTable(r, &handle) != ZEB_SUCCESS) {
            ADD_FAILURE() << "add failed";
            wZEBFreeSessionRecord(r);
            return;
        }
        record = r;
    }
    ~ListedSession() {
        if (record == nullptr) return;
        if (record->socketHandle > 0) ::close(record->socketHandle);
        wZEBRemoveSessionFromTable(handle);
    }
    ListedSession(const ListedSession &) = delete;
    ListedSession &operator=(const ListedSession &) = delete;

    std::string lastError() const { return record != nullptr ? record->lastErrorText : ""; }
    // Requests that reached the peer; waits briefly for count of them.
    std::vector<PeerRequest> requests(size_t count = 0) const {
        return peer.requests(count, count == 0 ? 50 : 2000);
    }
};

}  // namespace lic
