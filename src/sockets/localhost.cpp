// The local host's name, from the socket layer.
#include "sockets/localhost.h"

#include <cstring>

#include "sockets/socket_layer.h"
#include "text/convert.h"

ResultCode wZEBGetLocalHostName(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (TKN_gethostname(buffer, size) != 0) {
        buffer[0] = '\0';
        return ZEB_INTERNAL_ERROR;
    }
    buffer[size - 1] = '\0';  // whatever the provider left there
    return ZEB_SUCCESS;
}

ResultCode wZEBGetLocalHostNameUtf8(char *out, int outSize) {
    if (out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    char name[64] = {};
    ResultCode rc = wZEBGetLocalHostName(name, sizeof name);
    if (rc != ZEB_SUCCESS) return rc;
    (void)wZEBAnsiToUtf8(name, out, outSize);  // a loss is not reported
    return ZEB_SUCCESS;
}
