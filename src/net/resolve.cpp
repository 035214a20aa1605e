// Host addressing: the configured host, a name or a dotted IPv4 address, to
// a dotted address text, through the socket layer's wrappers.
#include "net/resolve.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "sockets/socket_layer.h"
#include "platform/strings.h"
#include "text/convert.h"
#include "text/number.h"

namespace {

// Copies text into out only when all of it fits with the terminator.
bool copyWhole(char *out, int outSize, const char *text) {
    size_t n = zebStrnlen(text, static_cast<size_t>(outSize));
    if (n >= static_cast<size_t>(outSize)) return false;
    zebCopyText(out, static_cast<size_t>(outSize), text);
    return true;
}

// The dotted text of one entry of the host's address list, into out.
bool convertAddress(const struct hostent *entry, int i, char *out, int outSize) {
    struct in_addr address;
    std::memset(&address, 0, sizeof address);
    size_t n = entry->h_length > 0 ? static_cast<size_t>(entry->h_length) : 0;
    if (n > sizeof address) n = sizeof address;
    std::memcpy(&address, entry->h_addr_list[i], n);
    const char *text = TKN_inet_ntoa(address);
    return text != nullptr && copyWhole(out, outSize, text);
}

}  // namespace

int wZEBResolveHostName(const char *host, char *out, int outSize, int index) {
    if (host == nullptr || out == nullptr || outSize <= 0 || index < 0) return 1;

    // A dotted address is used as it is, without a name lookup. One that
    // does not fit the output is refused rather than cut.
    if (TKN_inet_addr(host) != 0xFFFFFFFFu) return copyWhole(out, outSize, host) ? 0 : 1;

    char name[129] = {0};
    if (wZEBAnsiToUtf8(host, name, static_cast<int>(sizeof name)) != 0) return 1;
    struct hostent *entry = TKN_gethostbyname(name);
    if (entry == nullptr || entry->h_addr_list == nullptr) return 1;

    if (index == 0) {
        for (int i = 0; entry->h_addr_list[i] != nullptr; ++i)
            if (convertAddress(entry, i, out, outSize)) return 0;
        return 1;
    }
    for (int i = 0; i < index; ++i)
        if (entry->h_addr_list[i] == nullptr) return 1;  // fewer than index
    return convertAddress(entry, index - 1, out, outSize) ? 0 : 1;
}

int wZEBResolveHost(const char *host, char *out, int outSize, int index) {
    int rc = wZEBResolveHostName(host, out, outSize, index);
    if (rc == 0 || host == nullptr) return rc;
    if (wZEBIsDottedAddress(host) == 0 || std::strchr(host, '.') == nullptr) return rc;

    // One retry with the first label of the name.
    char label[100] = {0};
    zebCopyText(label, sizeof label, host, 99);
    char *dot = std::strchr(label, '.');
    if (dot != nullptr) *dot = '\0';
    return wZEBResolveHostName(label, out, outSize, index);
}

int wZEBIsDottedAddress(const char *text) {
    if (text == nullptr) return 1;
    // Four fields of decimal digits, each 0 to 255, between three dots.
    static constexpr ZebNumberRule kField = {10, 0, 255, false, false};
    const char *p = text;
    for (int field = 0; field < 4; ++field) {
        const char *end = field < 3 ? std::strchr(p, '.') : p + std::strlen(p);
        if (end == nullptr) return 1;
        int64_t value = 0;
        if (!zebReadNumber(p, static_cast<size_t>(end - p), kField, &value)) return 1;
        p = field < 3 ? end + 1 : end;
    }
    return 0;
}
