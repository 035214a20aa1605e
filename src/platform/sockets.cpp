// The system socket provider on POSIX, and the provider seam.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/strings.h"

namespace {

// Only a flag: open sets it and close clears it, but the lookup and the socket functions don't
// consult it. Relaxed ordering is enough because no other data is published through it.
std::atomic<bool> gOpen{false};
// Start-ups not yet matched by a clean-up. Kept apart from gOpen, so closing the provider doesn't
// reset it.
std::atomic<int> gStartups{0};

constexpr uint16_t kHighVersion = 0x0202;
constexpr int kLowestFreeDescriptor = 3;

in_addr_t sysInetAddr(const char *text) {
    return text == nullptr ? INADDR_NONE : ::inet_addr(text);
}

// The text goes into the caller's buffer rather than a static one, so concurrent calls don't
// overwrite each other. When out is too small the result is null with ENOSPC.
const char *sysInetNtoa(int family, const void *address, char *out, socklen_t size) {
    return ::inet_ntop(family, address, out, size);
}

// Close-on-exec, and never 0, 1 or 2: those are the caller's standard
// streams when they are closed, and 0 means "no socket" to the callers.
int sysSocket(int family, int type, int protocol) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 || fd >= kLowestFreeDescriptor) return fd;
    // Duplicates onto the lowest free descriptor from 3 up. With standard input closed, socket()
    // may return 0; the copy lands on, say, 5, and 0 is closed again. The close-on-exec flag isn't
    // carried over by duplication, so this command sets it anew.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestFreeDescriptor);
    // close() may overwrite errno, so the reason for a failed duplication is kept across it.
    int saved = errno;
    ::close(fd);
    if (moved < 0) errno = saved;
    return moved;
}

int sysClose(int socket) { return ::close(socket); }

// Has poll's semantics despite the looked-up name: the timeout is in milliseconds, a negative one
// waits without limit, and results come back in each entry's revents.
int sysSelect(struct pollfd *fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}

int sysSetsockopt(int socket, int level, int name, const void *value, socklen_t length) {
    return ::setsockopt(socket, level, name, value, length);
}

int sysBind(int socket, const struct sockaddr *address, socklen_t length) {
    return ::bind(socket, address, length);
}

// MSG_NOSIGNAL: a closed peer gives EPIPE, not a signal that kills the caller.
ssize_t sysSendto(int socket, const void *buffer, size_t length, int flags,
                  const struct sockaddr *to, socklen_t toLength) {
    return ::sendto(socket, buffer, length, flags | MSG_NOSIGNAL, to, toLength);
}

ssize_t sysRecvfrom(int socket, void *buffer, size_t length, int flags, struct sockaddr *from,
                    socklen_t *fromLength) {
    return ::recvfrom(socket, buffer, length, flags, from, fromLength);
}

ssize_t sysSend(int socket, const void *buffer, size_t length, int flags) {
    return ::send(socket, buffer, length, flags | MSG_NOSIGNAL);
}

ssize_t sysRecv(int socket, void *buffer, size_t length, int flags) {
    return ::recv(socket, buffer, length, flags);
}

int sysListen(int socket, int backlog) { return ::listen(socket, backlog); }

int sysConnect(int socket, const struct sockaddr *address, socklen_t length) {
    return ::connect(socket, address, length);
}

// The byte-order conversions may be macros in the system headers; these wrappers give the table
// real functions with fixed types.
uint16_t sysHtons(uint16_t value) { return htons(value); }
uint32_t sysHtonl(uint32_t value) { return htonl(value); }
uint32_t sysNtohl(uint32_t value) { return ntohl(value); }

int sysGethostname(char *name, size_t size) {
    if (name == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    char local[256] = {};
    // One byte less than the zeroed buffer is offered, so the last byte stays zero and the text is
    // terminated even if the system truncates it.
    if (::gethostname(local, sizeof local - 1) != 0) return -1;
    size_t length = zebStrnlen(local, sizeof local - 1);
    // Equality fails too, since the terminator needs room: an 8-character name needs size 9. On
    // failure the caller's buffer is left untouched.
    if (length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    zebCopyText(name, size, local, length);
    return 0;
}

// Frees the resolver's list on every return path. Don't copy it: both copies would free the same
// list.
struct AddrInfoOwner {
    struct addrinfo *list = nullptr;
    ~AddrInfoOwner() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

int sysGethostbyname(const char *name, char *canonical, size_t canonicalSize,
                     struct in_addr *addresses, int max) {
    // Emptied before anything can fail, so a return of 0 still leaves terminated text.
    if (canonical != nullptr && canonicalSize > 0) canonical[0] = '\0';
    if (name == nullptr || addresses == nullptr || max <= 0) return 0;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    hints.ai_flags = AI_CANONNAME;
    AddrInfoOwner found;
    if (::getaddrinfo(name, nullptr, &hints, &found.list) != 0) return 0;

    int count = 0;
    for (const struct addrinfo *info = found.list; info != nullptr && count < max;
         info = info->ai_next) {
        // Checked before the copy below, which would otherwise read past a shorter address record.
        if (info->ai_family != AF_INET || info->ai_addr == nullptr ||
            info->ai_addrlen < sizeof(struct sockaddr_in))
            continue;
        struct sockaddr_in address {};
        std::memcpy(&address, info->ai_addr, sizeof address);
        bool repeated = false;
        // Compares with the addresses already kept, so the first occurrence sets the order: A, B,
        // A gives A, B and a count of 2. Repeats don't use up max.
        for (int i = 0; i < count && !repeated; ++i)
            repeated = addresses[i].s_addr == address.sin_addr.s_addr;
        if (!repeated) addresses[count++] = address.sin_addr;
    }
    // The resolver puts the canonical name in the first entry only. A name too long for the buffer
    // is cut, not reported.
    if (canonical != nullptr && canonicalSize > 0)
        zebCopyText(canonical, canonicalSize,
                    found.list->ai_canonname != nullptr ? found.list->ai_canonname : name);
    return count;
}

int sysGethostbyaddr(const struct in_addr *address, char *name, size_t size) {
    if (address == nullptr || name == nullptr || size == 0) return -1;
    struct sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr = *address;
    // The cap also keeps the narrowing cast from wrapping a huge size to a small one.
    socklen_t nameSize = size > 1025 ? 1025 : static_cast<socklen_t>(size);
    // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would be
    // returned as if it were a name.
    return ::getnameinfo(reinterpret_cast<const struct sockaddr *>(&socketAddress),
                         sizeof socketAddress, name, nameSize, nullptr, 0, NI_NAMEREQD) == 0
               ? 0
               : -1;
}

int sysAsyncSelect(int, uintptr_t, unsigned, long) {
    errno = ENOSYS;
    return -1;
}

// The requested version is ignored; every caller is told the same highest version and succeeds.
int sysStartup(uint16_t, uint16_t *highVersion) {
    if (highVersion != nullptr) *highVersion = kHighVersion;
    gStartups.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int sysCleanup() {
    int outstanding = gStartups.load(std::memory_order_relaxed);
    // A failed exchange reloads outstanding, so zero is checked again before each try. If two
    // threads race on a count of 1, one takes it to 0 and the other sees 0 and fails; a plain
    // decrement would reach -1.
    while (outstanding > 0 &&
           !gStartups.compare_exchange_weak(outstanding, outstanding - 1, std::memory_order_relaxed)) {
    }
    // Still the count before the decrement, so above zero means this call ended a start-up.
    if (outstanding > 0) return 0;
    errno = EINVAL;
    return -1;
}

// errno belongs to the thread, so ask on the thread that failed, before another call changes it.
int sysLastError() { return errno; }

int sysGetsockopt(int socket, int level, int name, void *value, socklen_t *length) {
    return ::getsockopt(socket, level, name, value, length);
}

struct NamedEntry {
    const char *name;
    ZebSocketProc proc;
};

// zebSocketProc accepts any function type, so the static_cast is what makes the compiler check
// each signature against the type callers cast back to.
const NamedEntry kEntries[] = {
    {"inet_addr", zebSocketProc(static_cast<ZebSockInetAddrFn>(sysInetAddr))},
    {"inet_ntoa", zebSocketProc(static_cast<ZebSockInetNtoaFn>(sysInetNtoa))},
    {"socket", zebSocketProc(static_cast<ZebSockSocketFn>(sysSocket))},
    {"closesocket", zebSocketProc(static_cast<ZebSockCloseFn>(sysClose))},
    {"select", zebSocketProc(static_cast<ZebSockSelectFn>(sysSelect))},
    {"setsockopt", zebSocketProc(static_cast<ZebSockSetsockoptFn>(sysSetsockopt))},
    {"bind", zebSocketProc(static_cast<ZebSockBindFn>(sysBind))},
    {"sendto", zebSocketProc(static_cast<ZebSockSendtoFn>(sysSendto))},
    {"recvfrom", zebSocketProc(static_cast<ZebSockRecvfromFn>(sysRecvfrom))},
    {"send", zebSocketProc(static_cast<ZebSockSendFn>(sysSend))},
    {"recv", zebSocketProc(static_cast<ZebSockRecvFn>(sysRecv))},
    {"listen", zebSocketProc(static_cast<ZebSockListenFn>(sysListen))},
    {"connect", zebSocketProc(static_cast<ZebSockConnectFn>(sysConnect))},
    {"htons", zebSocketProc(static_cast<ZebSockHtonsFn>(sysHtons))},
    {"htonl", zebSocketProc(static_cast<ZebSockHtonlFn>(sysHtonl))},
    {"ntohl", zebSocketProc(static_cast<ZebSockNtohlFn>(sysNtohl))},
    {"gethostname", zebSocketProc(static_cast<ZebSockGethostnameFn>(sysGethostname))},
    {"gethostbyname", zebSocketProc(static_cast<ZebSockGethostbynameFn>(sysGethostbyname))},
    {"gethostbyaddr", zebSocketProc(static_cast<ZebSockGethostbyaddrFn>(sysGethostbyaddr))},
    {"WSAAsyncSelect", zebSocketProc(static_cast<ZebSockAsyncSelectFn>(sysAsyncSelect))},
    {"WSAStartup", zebSocketProc(static_cast<ZebSockStartupFn>(sysStartup))},
    {"WSACleanup", zebSocketProc(static_cast<ZebSockCleanupFn>(sysCleanup))},
    {"WSAGetLastError", zebSocketProc(static_cast<ZebSockLastErrorFn>(sysLastError))},
    {"getsockopt", zebSocketProc(static_cast<ZebSockGetsockoptFn>(sysGetsockopt))},
};

const ZebSocketProvider kSystemProvider = {zebSystemSocketOpen, zebSystemSocketLookup,
                                           zebSystemSocketClose};
std::atomic<const ZebSocketProvider *> gProvider{&kSystemProvider};

}  // namespace

bool zebSystemSocketOpen() {
    gOpen.store(true, std::memory_order_relaxed);
    return true;
}

// Matches the exact spelling, case included, whether or not the provider is open.
ZebSocketProc zebSystemSocketLookup(const char *name) {
    if (name == nullptr) return nullptr;
    for (const NamedEntry &entry : kEntries)
        if (std::strcmp(entry.name, name) == 0) return entry.proc;
    return nullptr;
}

// Functions already looked up keep working after this.
void zebSystemSocketClose() { gOpen.store(false, std::memory_order_relaxed); }

bool zebSystemSocketIsOpen() { return gOpen.load(std::memory_order_relaxed); }

int zebSystemSocketStartups() { return gStartups.load(std::memory_order_relaxed); }

// Acquire pairs with the release in zebSetSocketProvider, so a table filled in before it was
// installed is seen complete.
const ZebSocketProvider *zebSocketProvider() { return gProvider.load(std::memory_order_acquire); }

// Stores only the pointer, and null becomes the system provider, so readers never get null.
void zebSetSocketProvider(const ZebSocketProvider *provider) {
    gProvider.store(provider != nullptr ? provider : &kSystemProvider, std::memory_order_release);
}
