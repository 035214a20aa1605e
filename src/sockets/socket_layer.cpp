// The socket function table, filled by name from the socket provider, and
// the TKN_ wrappers. Every wrapper loads the table on demand and returns the
// socket interface's failure value when its entry is missing.
//
// Loading and unloading are serialised by a lock of the process; the
// entries and flags are atomics, so wrappers on other threads read them
// without a lock while a load fills them.
#include "sockets/socket_layer.h"

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/sockets.h"
#include "platform/strings.h"
#include "text/convert.h"
#include "trace/trace.h"

namespace {

// Each value indexes both gEntries and kEntryNames, so a new entry needs its name at the same
// position in that table and must stand before kEntryCount.
enum Entry {
    kInetAddr,
    kInetNtoa,
    kSocket,
    kCloseSocket,
    kSelect,
    kSetsockopt,
    kBind,
    kSendto,
    kRecvfrom,
    kSend,
    kRecv,
    kListen,
    kConnect,
    kHtons,
    kHtonl,
    kNtohl,
    kGethostname,
    kGethostbyname,
    kGethostbyaddr,
    kAsyncSelect,
    kStartup,
    kCleanup,
    kGetLastError,
    kGetsockopt,  // after the socket library's 23: the outcome of a connect
    kEntryCount
};

// In the order of lookup.
const char *const kEntryNames[kEntryCount] = {
    "inet_addr",  "inet_ntoa",     "socket",        "closesocket",    "select",
    "setsockopt", "bind",          "sendto",        "recvfrom",       "send",
    "recv",       "listen",        "connect",       "htons",          "htonl",
    "ntohl",      "gethostname",   "gethostbyname", "gethostbyaddr",  "WSAAsyncSelect",
    "WSAStartup", "WSACleanup",    "WSAGetLastError", "getsockopt"};

constexpr uint16_t kSocketVersion = 0x0101;
constexpr int kMaxHostAddresses = 16;
constexpr size_t kHostNameSize = 128;  // the converted name, with its terminator

std::mutex gLoadLock;
std::atomic<ZebSocketProc> gEntries[kEntryCount];
// Remembered so that an unload closes the provider that was opened, whatever zebSocketProvider
// returns by then.
std::atomic<const ZebSocketProvider *> gLoadedProvider{nullptr};  // the "library handle"
// A flag and not a count: 1 from the end of a load until the next unload, however many times the
// load function was called.
std::atomic<int> gLoaded{0};
std::atomic<int> gLoadStatus{0};

// The entry to call, or null. Entries outlive an unload; when the reload
// fails they belong to a library that is gone, so none is called then.
template <class F>
F entry(Entry which) {
    if (gLoaded.load(std::memory_order_acquire) == 0) {
        (void)wZEBLoadSocketLibrary();
        // The flag is tested instead of the load's result, because a load that misses some names
        // reports failure and yet leaves the entries it found usable.
        if (gLoaded.load(std::memory_order_acquire) == 0) return nullptr;
    }
    // Null here means that the provider had no function of that name. F must be the type the
    // function really has, since the cast checks nothing.
    return reinterpret_cast<F>(gEntries[which].load(std::memory_order_acquire));
}

// The host entry of TKN_gethostbyname, one per thread.
struct HostEntryStorage {
    // The pointers in entry lead to the other members of this same object, so a result holds until
    // the same thread calls TKN_gethostbyname again.
    struct hostent entry;
    char name[NI_MAXHOST];
    struct in_addr addresses[kMaxHostAddresses];
    char *addressList[kMaxHostAddresses + 1];
    char *aliases[1];
};
thread_local HostEntryStorage tHost;
thread_local char tDottedText[INET_ADDRSTRLEN];

// Stops a negative length before it is cast to an unsigned type, where -1 would turn into a huge
// size.
bool badLength(int length) {
    if (length >= 0) return false;
    errno = EINVAL;
    return true;
}

}  // namespace

int wZEBLoadSocketLibrary() {
    std::lock_guard<std::mutex> guard(gLoadLock);
    if (gLoaded.load(std::memory_order_acquire) == 0) {
        const ZebSocketProvider *provider = zebSocketProvider();
        if (provider == nullptr || provider->open == nullptr || !provider->open()) {
            // Nothing is stored in the table on this path and gLoaded stays 0, so the next wrapper
            // call tries to load again.
            gLoadStatus.store(ZEB_SOCKET_LOAD_FAILED, std::memory_order_relaxed);
            return ZEB_SOCKET_LOAD_FAILED;
        }
        for (int i = 0; i < kEntryCount; ++i) {
            ZebSocketProc proc = provider->lookup != nullptr ? provider->lookup(kEntryNames[i]) : nullptr;
            // A missing name does not end the loop: the remaining entries are still filled, and
            // only the wrapper of the missing one fails.
            if (proc == nullptr) gLoadStatus.store(ZEB_SOCKET_LOAD_FAILED, std::memory_order_relaxed);
            gEntries[i].store(proc, std::memory_order_release);
        }
        gLoadedProvider.store(provider, std::memory_order_relaxed);
        // Stored after the entries, so a thread that reads 1 finds them filled. It must also
        // precede the start-up below, which goes through entry(): with the flag still 0, that
        // would call this function again and lock a mutex this thread already holds.
        gLoaded.store(1, std::memory_order_release);
    }
    (void)wZEBStartSockets();  // on every call, as the library counts start-ups
    return gLoadStatus.load(std::memory_order_relaxed);
}

int wZEBStartSockets() {
    ZebWsaData data{};
    return TKN_WSAStartup(kSocketVersion, &data);
}

int wZEBUnloadSocketLibrary() {
    std::lock_guard<std::mutex> guard(gLoadLock);
    if (gLoaded.load(std::memory_order_acquire) != 0) {
        // The exchange takes the provider out of the global, so one load is closed once. A later
        // wrapper call finds gLoaded at 0 and loads anew.
        const ZebSocketProvider *provider = gLoadedProvider.exchange(nullptr, std::memory_order_relaxed);
        if (provider != nullptr && provider->close != nullptr) provider->close();
        gLoaded.store(0, std::memory_order_release);
    }
    return 0;
}

uint32_t TKN_inet_addr(const char *text) {
    auto fn = entry<ZebSockInetAddrFn>(kInetAddr);
    if (fn == nullptr) return 0xFFFFFFFFu;
    return fn(text);
}

char *TKN_inet_ntoa(struct in_addr address) {
    auto fn = entry<ZebSockInetNtoaFn>(kInetNtoa);
    if (fn == nullptr) return nullptr;
    // The text is shared by all calls of one thread, so a second call overwrites the first result;
    // copy it to keep it.
    std::memset(tDottedText, 0, sizeof tDottedText);
    if (fn(AF_INET, &address, tDottedText, sizeof tDottedText) == nullptr) return nullptr;
    tDottedText[sizeof tDottedText - 1] = '\0';
    return tDottedText;
}

int TKN_socket(int family, int type, int protocol) {
    auto fn = entry<ZebSockSocketFn>(kSocket);
    if (fn == nullptr) return -1;
    return fn(family, type, protocol);
}

int TKN_closesocket(int socket) {
    auto fn = entry<ZebSockCloseFn>(kCloseSocket);
    if (fn == nullptr) return -1;
    return fn(socket);
}

// Waits with poll, so that a descriptor of any value can be waited on. A
// socket readable, at its end or in error counts as ready for reading (the
// read then tells which); a socket in two sets counts once per set.
int TKN_select(int count, ZebFdSet *readSet, ZebFdSet *writeSet, ZebFdSet *errorSet,
               const struct timeval *timeout) {
    (void)count;  // the sets carry their own sizes
    wZEBTrace("TKN_select()\n");
    auto fn = entry<ZebSockSelectFn>(kSelect);
    if (fn == nullptr) return -1;

    // A negative timeout makes poll wait without limit, which is what a null timeout asks of
    // select.
    int timeoutMs = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        // Rounded up, so a short wait does not become a busy poll.
        long long ms = static_cast<long long>(timeout->tv_usec) / 1000 +
                       (timeout->tv_usec % 1000 != 0 ? 1 : 0);
        // Tested by division so that a huge tv_sec is never multiplied. For 2 s and 1500 us, ms is
        // first 1 + 1 = 2 and then 2002.
        if (timeout->tv_sec > static_cast<long long>(INT_MAX) / 1000)
            ms = INT_MAX;
        else
            ms += static_cast<long long>(timeout->tv_sec) * 1000;
        // Still needed after the test above: 2147483 s passes it and gives 2147483000 ms, and a
        // further 648 ms exceeds INT_MAX.
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    ZebFdSet *sets[3] = {readSet, writeSet, errorSet};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    // poll reports POLLHUP and POLLERR without being asked, so they appear here but not in events.
    // A failed connect therefore shows as ready for writing, while the error set reacts to POLLPRI
    // alone.
    const short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};
    // Holds three full sets. A socket that is in two sets takes two slots, each with its own
    // events.
    struct pollfd fds[3 * ZEB_FD_SETSIZE];
    uint32_t used[3] = {0, 0, 0};
    nfds_t total = 0;
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) continue;
        // The clamp keeps an oversized fd_count from reading past fd_array and from overrunning
        // fds.
        used[s] = sets[s]->fd_count < ZEB_FD_SETSIZE ? sets[s]->fd_count : ZEB_FD_SETSIZE;
        for (uint32_t i = 0; i < used[s]; ++i) {
            fds[total].fd = sets[s]->fd_array[i];
            fds[total].events = events[s];
            fds[total].revents = 0;
            ++total;
        }
    }

    int rc = fn(fds, total, timeoutMs);
    if (rc < 0) return -1;  // errno as poll left it (EINTR for an interrupted wait)
    // Every slot is checked before any set is rewritten, so the caller's sets are unchanged
    // whenever -1 is returned.
    for (nfds_t i = 0; i < total; ++i) {
        if ((fds[i].revents & POLLNVAL) != 0) {
            errno = EBADF;  // as select reports a descriptor that is not open
            return -1;
        }
    }

    int readyCount = 0;
    // Walks fds in the order in which it was filled, skipping the same null sets, so slot and set
    // stay in step. With 5 and 7 in the read set and 7 in the write set, the slots are 5, 7, 7; if
    // only 7 is ready, for both, each set keeps 7 and the result is 2.
    nfds_t next = 0;
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) continue;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < used[s]; ++i, ++next)
            if ((fds[next].revents & ready[s]) != 0) sets[s]->fd_array[kept++] = fds[next].fd;
        // After a timeout no slot has events, so each set given ends up empty and the result is 0.
        sets[s]->fd_count = kept;
        readyCount += static_cast<int>(kept);
    }
    return readyCount;
}

int TKN_sendto(int socket, const char *buffer, int length, int flags, const struct sockaddr *to,
               int toLength) {
    auto fn = entry<ZebSockSendtoFn>(kSendto);
    if (fn == nullptr) return -1;
    if (badLength(length) || badLength(toLength)) return -1;
    // The narrowing to int loses nothing, as no more than length bytes can be sent and length is
    // itself an int.
    return static_cast<int>(fn(socket, buffer, static_cast<size_t>(length), flags, to,
                               static_cast<socklen_t>(toLength)));
}

int TKN_recvfrom(int socket, char *buffer, int length, int flags, struct sockaddr *from,
                 int *fromLength) {
    auto fn = entry<ZebSockRecvfromFn>(kRecvfrom);
    if (fn == nullptr) return -1;
    if (badLength(length)) return -1;
    // Without a length the sender's address cannot be delivered, so from is dropped too, even when
    // it is not null.
    if (fromLength == nullptr) {
        return static_cast<int>(fn(socket, buffer, static_cast<size_t>(length), flags, nullptr, nullptr));
    }
    if (badLength(*fromLength)) return -1;
    socklen_t size = static_cast<socklen_t>(*fromLength);
    int rc = static_cast<int>(fn(socket, buffer, static_cast<size_t>(length), flags, from, &size));
    // Written back only on success, so a failed receive leaves the caller's length as it was. The
    // size may exceed the one passed in, which tells the caller that the address was cut short.
    if (rc >= 0) *fromLength = size > static_cast<socklen_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return rc;
}

int TKN_send(int socket, const char *buffer, int length, int flags) {
    auto fn = entry<ZebSockSendFn>(kSend);
    if (fn == nullptr) return -1;
    if (badLength(length)) return -1;
    return static_cast<int>(fn(socket, buffer, static_cast<size_t>(length), flags));
}

int TKN_recv(int socket, char *buffer, int length, int flags) {
    auto fn = entry<ZebSockRecvFn>(kRecv);
    if (fn == nullptr) return -1;
    if (badLength(length)) return -1;
    return static_cast<int>(fn(socket, buffer, static_cast<size_t>(length), flags));
}

int TKN_setsockopt(int socket, int level, int name, const char *value, int length) {
    auto fn = entry<ZebSockSetsockoptFn>(kSetsockopt);
    if (fn == nullptr) return -1;
    if (badLength(length)) return -1;
    return fn(socket, level, name, value, static_cast<socklen_t>(length));
}

int TKN_getsockopt(int socket, int level, int name, char *value, int *length) {
    auto fn = entry<ZebSockGetsockoptFn>(kGetsockopt);
    if (fn == nullptr) return -1;
    // badLength sets errno for a negative length but is not reached for a null pointer, hence the
    // assignment that covers both.
    if (length == nullptr || badLength(*length)) {
        errno = EINVAL;
        return -1;
    }
    socklen_t size = static_cast<socklen_t>(*length);
    int rc = fn(socket, level, name, value, &size);
    if (rc == 0) *length = size > static_cast<socklen_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return rc;
}

int TKN_connect(int socket, const struct sockaddr *address, int length) {
    auto fn = entry<ZebSockConnectFn>(kConnect);
    if (fn == nullptr) return -1;
    if (badLength(length)) return -1;
    return fn(socket, address, static_cast<socklen_t>(length));
}

uint16_t TKN_htons(uint16_t value) {
    auto fn = entry<ZebSockHtonsFn>(kHtons);
    if (fn == nullptr) return 0;
    return fn(value);
}

int TKN_gethostname(char *name, int length) {
    auto fn = entry<ZebSockGethostnameFn>(kGethostname);
    if (fn == nullptr) return -1;
    // Zero is refused as well, unlike in badLength, because a name needs room for at least its
    // terminator.
    if (name == nullptr || length <= 0) {
        errno = EINVAL;
        return -1;
    }
    return fn(name, static_cast<size_t>(length));
}

struct hostent *TKN_gethostbyname(const char *name) {
    auto fn = entry<ZebSockGethostbynameFn>(kGethostbyname);
    if (fn == nullptr) return nullptr;

    char narrow[kHostNameSize] = {};
    (void)wZEBUtf8ToAnsi(name, narrow, sizeof narrow);  // the outcome is not checked

    HostEntryStorage &host = tHost;
    // Wipes this thread's previous result, even if the lookup that follows finds nothing.
    std::memset(&host, 0, sizeof host);
    int found = fn(narrow, host.name, sizeof host.name, host.addresses, kMaxHostAddresses);
    if (found <= 0) return nullptr;
    // Keeps the index of the closing null within addressList, which has one slot more than there
    // are addresses: 16 addresses use slots 0 to 15 and the null goes into slot 16.
    if (found > kMaxHostAddresses) found = kMaxHostAddresses;
    host.name[sizeof host.name - 1] = '\0';
    // Each list item points at the raw four bytes of an address in this thread's storage, as
    // h_length states, and not at text.
    for (int i = 0; i < found; ++i) host.addressList[i] = reinterpret_cast<char *>(&host.addresses[i]);
    host.addressList[found] = nullptr;
    // The alias list consists of its terminator alone, so callers that walk it find no aliases but
    // need no null check.
    host.aliases[0] = nullptr;
    host.entry.h_name = host.name;
    host.entry.h_aliases = host.aliases;
    host.entry.h_addrtype = AF_INET;
    host.entry.h_length = static_cast<int>(sizeof(struct in_addr));
    host.entry.h_addr_list = host.addressList;
    return &host.entry;
}

// Also runs inside wZEBLoadSocketLibrary while gLoadLock is held, so nothing here may take that
// lock.
int TKN_WSAStartup(uint16_t version, ZebWsaData *data) {
    auto fn = entry<ZebSockStartupFn>(kStartup);
    if (fn == nullptr) return -1;
    uint16_t highVersion = 0;
    int rc = fn(version, &highVersion);
    // On failure data is left untouched, and a caller that does not want the details may pass
    // null.
    if (rc == 0 && data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->version = version;
        data->highVersion = highVersion;
        zebCopyText(data->description, sizeof data->description, "Linux sockets");
        zebCopyText(data->systemStatus, sizeof data->systemStatus, "Running");
    }
    return rc;
}

// Calls the provider's clean-up only; the table stays loaded until wZEBUnloadSocketLibrary closes
// the provider.
int TKN_WSACleanup() {
    auto fn = entry<ZebSockCleanupFn>(kCleanup);
    if (fn == nullptr) return -1;
    return fn();
}
