// The message exchange: one request and its response over the session's
// socket, with a time-out that halves from wait to wait.
#include "net/exchange.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/resolve.h"
#include "sockets/socket_layer.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/strings.h"
#include "text/convert.h"
#include "trace/redact.h"
#include "trace/trace.h"

namespace {

constexpr int kBufferSize = ZEB_MAX_MESSAGE + 1;
constexpr int kSilentWaits = 3;
const char kEndTag[] = "</Message>";
constexpr size_t kEndTagLength = sizeof kEndTag - 1;

// Traces a message after its prefix; the messages of the opening exchange
// with their secrets redacted.
void traceMessage(const char *prefix, const char *text, bool opening) {
    if (opening)
        zebTraceRedacted(prefix, text, "");
    else
        wZEBTrace("%s%s", prefix, text);
}

// One round of waiting for the socket to become readable: 1 readable, 0 the
// wait ran out, -1 the wait failed. A signal interrupts a wait on this
// platform; the wait then resumes for the time left of the round on the
// monotonic clock instead of ending the round early.
int waitRound(int socket, int seconds) {
    const int64_t budgetMs = static_cast<int64_t>(seconds) * 1000;
    const int64_t start = zebMonotonicMs();
    struct timeval timeout = {seconds, 0};
    for (;;) {
        ZebFdSet readSet;
        ZEB_FD_ZERO(&readSet);
        ZEB_FD_SET(socket, &readSet);
        int ready = TKN_select(socket + 1, &readSet, nullptr, nullptr, &timeout);
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
        int64_t left = budgetMs - (zebMonotonicMs() - start);
        if (left <= 0) return 0;
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    }
}

bool sameSender(const struct sockaddr_in &from, const struct sockaddr_in &server) {
    return from.sin_family == AF_INET && from.sin_addr.s_addr == server.sin_addr.s_addr &&
           from.sin_port == server.sin_port;
}

}  // namespace

int zebInitialWaitSeconds(int timeoutMinutes) {
    if (timeoutMinutes <= 0) return 0;
    int64_t seconds = static_cast<int64_t>(timeoutMinutes) * 60;
    return seconds > ZEB_MAX_WAIT_SECONDS ? ZEB_MAX_WAIT_SECONDS : static_cast<int>(seconds);
}

ResultCode TKW_xchange_text(ExchangeContext *context) {
    if (context == nullptr) return ZEB_INVALID_PARAMETER;
    ZebPtr<char> request(static_cast<char *>(zebCalloc(kBufferSize, 1)));
    if (!request) return ZEB_NO_MEMORY;
    ZebPtr<char> chunk(static_cast<char *>(zebCalloc(kBufferSize, 1)));
    if (!chunk) return ZEB_NO_MEMORY;
    ZebPtr<char> response(static_cast<char *>(zebCalloc(kBufferSize, 1)));
    if (!response) return ZEB_NO_MEMORY;

    wZEBTrace("TKW_xchange_text()");
    int waitSeconds = zebInitialWaitSeconds(context->timeoutMinutes);

    char hostUtf8[129] = {0};
    zebCopyText(hostUtf8, sizeof hostUtf8, context->serverHost, 128);
    char host[64] = {0};
    // A host whose narrow form does not fit is as unknown as one that does
    // not resolve (reported where resolution fails). The conversion leaves
    // nothing at all only when its work buffer could not be had: any
    // character fits the 64 bytes.
    bool hostConverted = wZEBUtf8ToAnsi(hostUtf8, host, static_cast<int>(sizeof host)) == 0;
    if (!hostConverted && host[0] == '\0' && hostUtf8[0] != '\0') return ZEB_NO_MEMORY;

    bool tcp;
    if (context->protocolFlags & ZEB_PROTOCOL_TCP)
        tcp = true;
    else if (context->protocolFlags & ZEB_PROTOCOL_UDP)
        tcp = false;
    else
        return ZEB_UNDEFINED_PROTOCOL;

    bool created = false;
    if (context->socketHandle <= 0) {
        int socket = TKN_socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (socket < 0) return ZEB_SOCKET_ERROR;
        context->socketHandle = socket;  // the caller's from now on
        created = true;
    }
    const int socket = context->socketHandle;

    char address[32] = {0};
    if (!hostConverted || wZEBResolveHost(host, address, static_cast<int>(sizeof address), 0) != 0)
        return ZEB_UNKNOWN_HOST;
    struct sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = TKN_htons(static_cast<uint16_t>(context->serverPort));
    server.sin_addr.s_addr = TKN_inet_addr(address);
    if (server.sin_addr.s_addr == 0xFFFFFFFFu) return ZEB_UNKNOWN_HOST;

    ResultCode rc = wZEBFormRequestMessage(context, request.get(), kBufferSize);
    if (rc != ZEB_SUCCESS) return rc;
    const int length = static_cast<int>(zebStrnlen(request.get(), ZEB_MAX_MESSAGE));

    if (tcp) {
        if (created && TKN_connect(socket, reinterpret_cast<const struct sockaddr *>(&server),
                                   static_cast<int>(sizeof server)) != 0)
            return ZEB_NO_SERVER;
        if (TKN_send(socket, request.get(), length, 0) != length) return ZEB_STREAM_SEND_ERROR;
    } else {
        if (TKN_sendto(socket, request.get(), length, 0,
                       reinterpret_cast<const struct sockaddr *>(&server),
                       static_cast<int>(sizeof server)) != length)
            return ZEB_SEND_ERROR;
    }
    // Nothing answers the close request.
    if (context->opCode == OPC_CLOSE_SESSION) return ZEB_SUCCESS;

    const bool opening = context->opCode == OPC_OPEN_SESSION;
    traceMessage("Message sent to the server: \n", request.get(), opening);

    // Rounds of waiting: the loop ends once text has arrived and a round
    // ended the response (end tag found or wait run out), or after three
    // silent waits before anything arrived.
    char *text = response.get();
    size_t received = 0;
    bool arrived = false;
    int silentWaits = 0;
    for (;;) {
        bool roundEnded = false;
        int ready = waitRound(socket, waitSeconds);
        if (ready < 0) return ZEB_SELECT_ERROR;
        if (ready == 0) {
            roundEnded = true;
            if (!arrived) ++silentWaits;
        } else {
            int got;
            bool stray = false;
            if (tcp) {
                got = TKN_recv(socket, chunk.get(), kBufferSize, 0);
            } else {
                struct sockaddr_in from;
                std::memset(&from, 0, sizeof from);
                int fromLength = 16;
                got = TKN_recvfrom(socket, chunk.get(), kBufferSize, 0,
                                   reinterpret_cast<struct sockaddr *>(&from), &fromLength);
                stray = got >= 0 && !sameSender(from, server);
            }
            if (got < 0) return ZEB_READ_SIZE_ERROR;
            if (!stray) {
                if (got == 0) return ZEB_NO_SERVER;
                // The chunk is text up to its first zero byte, and only what
                // still fits the response is kept.
                size_t take = zebStrnlen(chunk.get(), static_cast<size_t>(got));
                size_t room = ZEB_MAX_MESSAGE - received;
                if (take > room) take = room;
                std::memcpy(text + received, chunk.get(), take);
                size_t searchFrom = received > kEndTagLength ? received - kEndTagLength : 0;
                received += take;
                text[received] = '\0';
                arrived = true;
                const void *end =
                    memmem(text + searchFrom, received - searchFrom, kEndTag, kEndTagLength);
                if (end != nullptr) {
                    received = static_cast<size_t>(static_cast<const char *>(end) - text) +
                               kEndTagLength;
                    text[received] = '\0';
                    roundEnded = true;
                }
            }
        }
        waitSeconds /= 2;
        if ((arrived && roundEnded) || silentWaits >= kSilentWaits) break;
    }
    if (!arrived) return ZEB_SERVER_TIMEOUT;

    traceMessage("Message received from server:\n", text, opening);
    rc = wZEBCheckResponseMessage(context, text);
    if (rc != ZEB_SUCCESS) return rc;

    // A lexical comparison of the versions, byte by byte as unsigned
    // characters.
    char clientVer[sizeof context->clientVer];
    zebCopyText(clientVer, sizeof clientVer, context->clientVer, sizeof clientVer - 1);
    if (std::strcmp(context->serverVer, clientVer) < 0) return ZEB_VERSION_MISMATCH;
    if (context->respSeqNum != context->seqNum || context->respOpCode == 0)
        return ZEB_INVALID_SERVER_DATA;
    return ZEB_SUCCESS;
}
