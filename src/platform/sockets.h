// The operating system's socket interface as a replaceable provider: a
// "library" that is opened, asked for its functions by name (the 23 names of
// the socket library the layer above was built against, and "getsockopt")
// and closed. The system provider stands on the POSIX socket interface;
// tests install one in which some lookups fail, or whose functions fail, to
// inject faults.
//
// The system provider's functions keep the socket library's own promises on
// Linux: sockets are created close-on-exec at descriptor 3 or above (0 and
// below reads as "no socket" to the callers), and sending on a connection
// the peer has closed fails with EPIPE instead of raising SIGPIPE.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Generic entry as the lookup returns it; cast back to the type of its name.
typedef void (*ZebSocketProc)();

// The entry types, by looked-up name. Results and errno as POSIX has them.
typedef in_addr_t (*ZebSockInetAddrFn)(const char *text);  // "inet_addr": INADDR_NONE on failure
// "inet_ntoa": dotted text of an IPv4 address into out (inet_ntop's shape).
typedef const char *(*ZebSockInetNtoaFn)(int family, const void *address, char *out,
                                         socklen_t size);
typedef int (*ZebSockSocketFn)(int family, int type, int protocol);  // "socket"
typedef int (*ZebSockCloseFn)(int socket);                          // "closesocket"
typedef int (*ZebSockSelectFn)(struct pollfd *fds, nfds_t count, int timeoutMs);  // "select"
typedef int (*ZebSockSetsockoptFn)(int socket, int level, int name, const void *value,
                                   socklen_t length);  // "setsockopt"
typedef int (*ZebSockBindFn)(int socket, const struct sockaddr *address,
                             socklen_t length);  // "bind"
typedef ssize_t (*ZebSockSendtoFn)(int socket, const void *buffer, size_t length, int flags,
                                   const struct sockaddr *to, socklen_t toLength);  // "sendto"
typedef ssize_t (*ZebSockRecvfromFn)(int socket, void *buffer, size_t length, int flags,
                                     struct sockaddr *from, socklen_t *fromLength);  // "recvfrom"
typedef ssize_t (*ZebSockSendFn)(int socket, const void *buffer, size_t length,
                                 int flags);  // "send"
typedef ssize_t (*ZebSockRecvFn)(int socket, void *buffer, size_t length, int flags);  // "recv"
typedef int (*ZebSockListenFn)(int socket, int backlog);                              // "listen"
typedef int (*ZebSockConnectFn)(int socket, const struct sockaddr *address,
                                socklen_t length);  // "connect"
typedef uint16_t (*ZebSockHtonsFn)(uint16_t value);  // "htons"
typedef uint32_t (*ZebSockHtonlFn)(uint32_t value);  // "htonl"
typedef uint32_t (*ZebSockNtohlFn)(uint32_t value);  // "ntohl"
// "gethostname": always terminated within size; -1 (ENAMETOOLONG) when the
// name does not fit.
typedef int (*ZebSockGethostnameFn)(char *name, size_t size);
// "gethostbyname": the IPv4 addresses of a name, in the resolver's order and
// without repeats, at most max of them, and its canonical name (terminated
// within canonicalSize). Returns the number of addresses, 0 when the name
// does not resolve.
typedef int (*ZebSockGethostbynameFn)(const char *name, char *canonical, size_t canonicalSize,
                                      struct in_addr *addresses, int max);
// "gethostbyaddr": the name of an IPv4 address; 0, or -1 when it has none.
typedef int (*ZebSockGethostbyaddrFn)(const struct in_addr *address, char *name, size_t size);
// "WSAAsyncSelect": window-message notification; there is none here, so the
// system provider's entry fails with ENOSYS.
typedef int (*ZebSockAsyncSelectFn)(int socket, uintptr_t window, unsigned message, long events);
// "WSAStartup": counts a start-up and gives the highest version supported;
// 0 on success.
typedef int (*ZebSockStartupFn)(uint16_t version, uint16_t *highVersion);
// "WSACleanup": ends one start-up; -1 when none is outstanding.
typedef int (*ZebSockCleanupFn)();
typedef int (*ZebSockLastErrorFn)();  // "WSAGetLastError": errno
typedef int (*ZebSockGetsockoptFn)(int socket, int level, int name, void *value,
                                   socklen_t *length);  // "getsockopt"

struct ZebSocketProvider {
    bool (*open)();                          // false: the library is not there
    ZebSocketProc (*lookup)(const char *name);  // null when name is missing
    void (*close)();
};

// The provider in use: the system's unless a test installed another.
const ZebSocketProvider *zebSocketProvider();
// Test seam: installs provider (it must outlive its use); null restores the
// system's. The socket layer uses it from its next load on.
void zebSetSocketProvider(const ZebSocketProvider *provider);

// The system provider's parts, for test providers that change only some.
bool zebSystemSocketOpen();
ZebSocketProc zebSystemSocketLookup(const char *name);
void zebSystemSocketClose();
// The system provider's bookkeeping: whether it is open, and the number of
// start-ups not yet ended.
bool zebSystemSocketIsOpen();
int zebSystemSocketStartups();

template <class F>
inline ZebSocketProc zebSocketProc(F function) {
    return reinterpret_cast<ZebSocketProc>(function);
}
