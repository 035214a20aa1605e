// The socket access layer: the socket functions reached through a table
// that is "loaded" on first use, and thin TKN_ wrappers that return the
// socket interface's failure value when a function is missing.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

struct hostent;

// A set of sockets as a list (any descriptor value fits, unlike fd_set).
#define ZEB_FD_SETSIZE 64
struct ZebFdSet {
    uint32_t fd_count;
    int fd_array[ZEB_FD_SETSIZE];
};
inline void ZEB_FD_ZERO(ZebFdSet *set) { set->fd_count = 0; }
inline void ZEB_FD_SET(int fd, ZebFdSet *set) {
    for (uint32_t i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == fd) return;
    if (set->fd_count < ZEB_FD_SETSIZE) set->fd_array[set->fd_count++] = fd;
}
inline bool ZEB_FD_ISSET(int fd, const ZebFdSet *set) {
    for (uint32_t i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == fd) return true;
    return false;
}

// Start-up data record of the socket library.
struct ZebWsaData {
    uint16_t version;
    uint16_t highVersion;
    char description[257];
    char systemStatus[129];
};

#define ZEB_SOCKET_LOAD_FAILED (-2)

int wZEBLoadSocketLibrary();
int wZEBStartSockets();
int wZEBUnloadSocketLibrary();

uint32_t TKN_inet_addr(const char *text);          // 0xFFFFFFFF on failure
char *TKN_inet_ntoa(struct in_addr address);        // per-thread text, or null
int TKN_socket(int family, int type, int protocol);  // descriptor >= 3, or -1
int TKN_closesocket(int socket);
// Waits for the sockets of readSet to become readable (write and error sets
// are accepted for the interface); the sets are rewritten to the ready
// sockets. Returns the number ready, 0 on time-out, -1 on failure (errno
// says EINTR for an interrupted wait). A null timeout waits without limit.
int TKN_select(int count, ZebFdSet *readSet, ZebFdSet *writeSet,
               ZebFdSet *errorSet, const struct timeval *timeout);
int TKN_sendto(int socket, const char *buffer, int length, int flags,
               const struct sockaddr *to, int toLength);
int TKN_recvfrom(int socket, char *buffer, int length, int flags,
                 struct sockaddr *from, int *fromLength);
int TKN_send(int socket, const char *buffer, int length, int flags);
int TKN_recv(int socket, char *buffer, int length, int flags);
int TKN_connect(int socket, const struct sockaddr *address, int length);
// Socket options, as the socket interface has them (-1 and errno on failure).
int TKN_setsockopt(int socket, int level, int name, const char *value, int length);
int TKN_getsockopt(int socket, int level, int name, char *value, int *length);
uint16_t TKN_htons(uint16_t value);
int TKN_gethostname(char *name, int length);
// Host entry of a UTF-8 name (IPv4 addresses), per thread; null when the
// name does not resolve.
struct hostent *TKN_gethostbyname(const char *name);
int TKN_WSAStartup(uint16_t version, ZebWsaData *data);
int TKN_WSACleanup();
