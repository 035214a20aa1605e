// A session record listed in the table by hand, served by the scripted peer
// under a known key, so that operations run without the open handshake.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/session_table.h"
#include "net/envelope.h"
#include "protect/base64.h"
#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"
#include "support/vectors.h"
#include "trace/trace.h"
#include "support/mutex_namespace.h"

namespace lic {

inline const char *const kSessionId = "SID-42";
inline const char *const kKeyHex = "c6ca6ce843f0f6960f3dd23be098769a";

using ::base64;
using ::vectorBody;

class Environment : public ::testing::Environment {
public:
    explicit Environment(const char *tag) : tag_(tag) {}
    void SetUp() override {
        static zebtest::MutexNamespace programNamespace(tag_);  // one for the whole program
        programNamespace.apply();
        wZEBInitTrace();
    }
    void TearDown() override {
        wZEBFreeSessionTable();
        wZEBFreeTrace();
    }

private:
    std::string tag_;
};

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

// Traces to zebtrace.log in a fresh directory while it lives.
class TraceFile {
public:
    TraceFile() { EXPECT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS); }
    ~TraceFile() { wZEBSetTraceLevel(ZEB_TRACE_OFF); }
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // The entries' texts, in order, without their time stamps.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        const std::string log = dir_.readFile("zebtrace.log");
        const std::string start = "\n\n[";
        for (size_t at = log.find(start); at != std::string::npos;) {
            size_t next = log.find(start, at + start.size());
            std::string entry = log.substr(at, next == std::string::npos ? next : next - at);
            size_t text = entry.find("] ");
            out.push_back(text == std::string::npos ? entry : entry.substr(text + 2));
            at = next;
        }
        return out;
    }

private:
    ScopedTempDir dir_;
};

// want occurs in entries in this order, other entries between them allowed.
inline ::testing::AssertionResult tracedInOrder(const std::vector<std::string> &entries,
                                                const std::vector<std::string> &want) {
    size_t at = 0;
    for (const std::string &w : want) {
        while (at < entries.size() && entries[at] != w) ++at;
        if (at == entries.size()) return ::testing::AssertionFailure() << "not traced in order: " << w;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The entry right after the first entry first, or "<none>".
inline std::string tracedAfter(const std::vector<std::string> &entries, const std::string &first) {
    for (size_t i = 0; i + 1 < entries.size(); ++i)
        if (entries[i] == first) return entries[i + 1];
    return "<none>";
}

// Whether an entry begins with prefix.
inline bool tracedWithPrefix(const std::vector<std::string> &entries, const std::string &prefix) {
    for (const std::string &e : entries)
        if (e.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace lic
