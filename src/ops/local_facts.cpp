// The local facts the opening request carries: the user the process runs
// as and an address of this host.
#include "ops/local_facts.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/interfaces.h"
#include "platform/strings.h"
#include "platform/user.h"
#include "sockets/localhost.h"
#include "sockets/socket_layer.h"
#include "text/convert.h"

namespace {
constexpr int kUtf8NameSize = 128;
}  // namespace

ResultCode wZEBGetInterfaceAddress(char *buffer, int size) {
    if (buffer == nullptr || size < 16) return ZEB_INVALID_PARAMETER;
    // The fallback goes in first, so a failed listing or a host without a fitting interface still
    // ends in success with a usable address. The 16 bytes asked for hold the longest dotted text,
    // 15 characters, and its terminator.
    zebCopyText(buffer, static_cast<size_t>(size), "127.0.0.1");
    struct ifaddrs *list = nullptr;
    if (zebGetInterfaces(&list) != 0) return ZEB_SUCCESS;
    for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read through it.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        struct in_addr address = reinterpret_cast<struct sockaddr_in *>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
        zebCopyText(buffer, static_cast<size_t>(size), text);
        break;
    }
    // The loop is left by break and not by return, so that the list is freed on the way out.
    zebFreeInterfaces(list);
    return ZEB_SUCCESS;
}

ResultCode wZEBGetSystemUserName(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    std::memset(buffer, 0, static_cast<size_t>(size));
    char name[64] = {0};
    // Cleared first, so that an ENOMEM seen after the call cannot be left over from an earlier
    // one.
    errno = 0;
    if (!zebGetUserName(name, sizeof name)) return errno == ENOMEM ? ZEB_NO_MEMORY : ZEB_FAILED;
    // The name is given whole or not at all; when it does not fit, the buffer stays zeroed.
    if (static_cast<size_t>(size) < std::strlen(name) + 1) return ZEB_BUFFER_TOO_SMALL;
    zebCopyText(buffer, static_cast<size_t>(size), name);
    return ZEB_SUCCESS;
}

ResultCode wZEBGetSystemUserNameUtf8(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    char name[64] = {0};
    // The size test inside is made against these 64 bytes. The caller's size matters only to the
    // conversion below.
    ResultCode rc = wZEBGetSystemUserName(name, sizeof name);
    if (rc != ZEB_SUCCESS) return rc;
    char copy[64] = {0};
    zebCopyText(copy, sizeof copy, name, 63);
    // A loss in the conversion is not reported; no memory is.
    return zebAnsiToUtf8Status(copy, buffer, size);
}

ResultCode wZEBGetLocalAddress(char *buffer, int size) {
    if (buffer == nullptr || size < 16) return ZEB_INVALID_PARAMETER;
    std::memset(buffer, 0, static_cast<size_t>(size));

    char name[64] = {0};
    ResultCode rc = wZEBGetLocalHostName(name, sizeof name);
    if (rc != ZEB_SUCCESS) return ZEB_INTERNAL_ERROR;
    char nameUtf8[kUtf8NameSize] = {0};
    rc = zebAnsiToUtf8Status(name, nameUtf8, sizeof nameUtf8);
    if (rc != ZEB_SUCCESS) return rc;

    // Many hosts have a name without an address; the open must not fail
    // for that, so the interfaces stand in for it.
    struct hostent *entry = TKN_gethostbyname(nameUtf8);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list != nullptr &&
        entry->h_addr_list[0] != nullptr) {
        struct in_addr address {};
        size_t length = entry->h_length > 0 ? static_cast<size_t>(entry->h_length) : 0;
        // Copies no more than the smaller of the two sizes; a shorter address leaves the remaining
        // bytes zero.
        std::memcpy(&address, entry->h_addr_list[0],
                    length < sizeof address ? length : sizeof address);
        const char *text = TKN_inet_ntoa(address);
        if (text != nullptr) {
            zebCopyText(buffer, static_cast<size_t>(size), text);
            return ZEB_SUCCESS;
        }
    }
    return wZEBGetInterfaceAddress(buffer, size);
}
