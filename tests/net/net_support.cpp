/*
 * Shared helpers for socket tests: they build a request context and matching encrypted-session
 * replies, capture the trace log, and replace chosen socket functions. The context and the replies
 * agree on one session id and one key, so a test can pair them directly. Replacement works through
 * a provider whose lookup consults a map first and falls back to the system provider. That map and
 * the system pointer are file-wide state, so only one set of overrides can be in force at a time.
 */
#include "net_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sockets/socket_layer.h"
#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "platform/strings.h"
#include "support/mutex_namespace.h"
#include "support/peer/peer.h"
#include "trace/trace.h"

namespace {

zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("net");

// Stays set after the first use; nothing here puts it back to null.
const ZebSocketProvider *gSystem = nullptr;
std::map<std::string, ZebSocketProc> gOverrides;

bool overrideOpen() { return gSystem->open(); }
ZebSocketProc overrideLookup(const char *name) {
    auto it = gOverrides.find(name);
    return it != gOverrides.end() ? it->second : gSystem->lookup(name);
}
void overrideClose() { gSystem->close(); }
const ZebSocketProvider kOverrideProvider = {overrideOpen, overrideLookup, overrideClose};

}  // namespace

const unsigned char kTestKey[16] = {0xc6, 0xca, 0x6c, 0xe8, 0x43, 0xf0, 0xf6, 0x96,
                                    0x0f, 0x3d, 0xd2, 0x3b, 0xe0, 0x98, 0x76, 0x9a};

ContextPtr makeContext(int port) {
    ContextPtr c = zebNewExchangeContext();
    c->opCode = OPC_LIC_COUNT;
    c->protocolFlags = ZEB_PROTOCOL_TCP;
    c->serverPort = port;
    c->seqNum = 3;
    zebCopyText(c->clientVer, sizeof c->clientVer, ZEB_CLIENT_VERSION);
    zebCopyText(c->sessionId, sizeof c->sessionId, "SID-42");
    zebCopyText(c->reqData, sizeof c->reqData, "<ReqLicCount><TGroup>R3JvdXAx</TGroup></ReqLicCount>");
    zebCopyText(c->serverHost, sizeof c->serverHost, "127.0.0.1");
    c->timeoutMinutes = 1;
    zebCopyText(c->lang, sizeof c->lang, "en-US");
    std::memcpy(c->sessionKey, kTestKey, sizeof kTestKey);
    return c;
}

std::string answerFor(const std::string &body, const std::string &serverVer, long long seqNum) {
    return ScriptedPeer::message(11, serverVer, "SID-42", seqNum, body, kTestKey);
}

// Zeroing the handle makes a second call on the same context do nothing.
void closeContextSocket(ExchangeContext *c) {
    if (c->socketHandle > 0) ::close(c->socketHandle);
    c->socketHandle = 0;
}

TraceToFile::TraceToFile() {
    EXPECT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    EXPECT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
}

TraceToFile::~TraceToFile() {
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
}

// Returns an empty list when the log can't be opened. For "\n\n[t] a\n\n[t] b" the first text
// starts at 6 and the next marker is at 7, giving "a"; the last entry runs to the end of the log,
// giving "b".
std::vector<std::string> traceEntries() {
    std::string log;
    if (FILE *f = std::fopen("zebtrace.log", "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) log.append(buffer, n);
        std::fclose(f);
    }
    // Every entry is "\n\n[timestamp] " and its text.
    std::vector<std::string> entries;
    size_t at = 0;
    while ((at = log.find("\n\n[", at)) != std::string::npos) {
        size_t text = log.find("] ", at);
        if (text == std::string::npos) break;
        text += 2;
        size_t next = log.find("\n\n[", text);
        entries.push_back(log.substr(text, next == std::string::npos ? std::string::npos : next - text));
        at = text;
    }
    return entries;
}

SocketOverrides::SocketOverrides(std::map<std::string, ZebSocketProc> overrides) {
    wZEBUnloadSocketLibrary();
    zebSetSocketProvider(nullptr);
    // Must be read before kOverrideProvider is installed, or the fallback in overrideLookup would
    // call itself without end.
    gSystem = zebSocketProvider();
    gOverrides = std::move(overrides);
    zebSetSocketProvider(&kOverrideProvider);
}

SocketOverrides::~SocketOverrides() {
    wZEBUnloadSocketLibrary();
    zebSetSocketProvider(nullptr);
    gOverrides.clear();
}

ZebSocketProc SocketOverrides::system(const char *name) {
    // Lets a test fetch a real function before the first SocketOverrides exists, for example while
    // building its map.
    if (gSystem == nullptr) {
        zebSetSocketProvider(nullptr);
        gSystem = zebSocketProvider();
    }
    return gSystem->lookup(name);
}

// The caller owns the descriptor and gets it even when the connect expectation fails.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

bool waitForBytes(int fd, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string peek(count, '\0');
    while (std::chrono::steady_clock::now() < deadline) {
        // Peeking leaves the data queued for the code under test, so n is the total waiting, not
        // the newly arrived part: with count 10, a result of 4 means sleep and look again. Not
        // blocking keeps the two-second deadline effective.
        ssize_t n = ::recv(fd, peek.data(), count, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 && static_cast<size_t>(n) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
