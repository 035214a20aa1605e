// The message exchange: one request and its response over the session's
// socket, with a time-out that halves from wait to wait (but stays at a
// second or more once part of the answer is there).
#include "net/exchange.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/collector.h"
#include "net/room.h"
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
// A connect is given the exchange's first wait, but never less than this,
// so that a server whose queue is full has time to take the retried call.
constexpr int kMinConnectSeconds = 5;
// Once part of an answer has arrived, no wait is shorter than this: an
// answer that comes in many slow pieces is still collected whole.
constexpr int kMinPieceWaitSeconds = 1;
// How many skipped answers to earlier requests give the wait back that
// their pieces halved: a bound on how long answers nobody waits for can
// keep an exchange going.
constexpr int kMaxWaitsGivenBack = 8;

// Traces a message after its prefix; the messages of the opening exchange
// with their secrets redacted.
void traceMessage(const char *prefix, const char *text, bool opening) {
    if (opening)
        zebTraceRedacted(prefix, text, "");
    else
        wZEBTrace("%s%s", prefix, text);
}

// ---- Collecting the answer ----------------------------------------------

// An answer whose SeqNum lies behind the request's, counted as sequence
// numbers that wrap, answers an earlier request of the session that ran
// out of time.
bool answersAnEarlierRequest(const char *text, uint32_t seqNum) {
    uint32_t answered = 0;
    if (!wZEBPeekResponseSeqNum(text, &answered)) return false;
    const uint32_t behind = seqNum - answered;
    return behind != 0 && behind < 0x80000000u;
}

// Feeds a received piece, skipping every complete answer to an earlier
// request in it (counted in *skipped); the bytes after one go on to the
// next message. Open with nothing received means that the piece held only
// such answers.
ZebCollected collect(ZebCollector *collector, const char *piece, size_t n, uint32_t seqNum,
                     bool opening, int *skipped) {
    for (;;) {
        size_t used = 0;
        ZebCollected state = zebCollectorFeed(collector, piece, n, &used);
        if (state != ZebCollected::Complete || !answersAnEarlierRequest(collector->text, seqNum))
            return state;
        traceMessage("Answer to an earlier request skipped:\n", collector->text, opening);
        ++*skipped;
        zebCollectorStart(collector, collector->text);
        piece += used;
        n -= used;
        if (n == 0) return ZebCollected::Open;
    }
}

// ---- Waiting and the socket calls -----------------------------------------

// A round of waiting: its first wait is given the round's whole seconds;
// once it is resumed (after a signal, a stray datagram or a skipped
// answer), each wait is given the time left of the round on the monotonic
// clock.
struct Round {
    int64_t startMs;
    int64_t budgetMs;
    bool resumed;
};

Round newRound(int seconds, bool resumed) {
    return Round{zebMonotonicMs(), static_cast<int64_t>(seconds) * 1000, resumed};
}

// Waits until the socket is readable (or, forWriting, writable): 1 ready,
// 0 the round's time has run out, -1 the wait failed. A wait that a signal
// interrupts resumes for the time left.
int waitReady(int socket, bool forWriting, Round *round) {
    for (;;) {
        struct timeval timeout = {0, 0};
        if (!round->resumed) {
            timeout.tv_sec = static_cast<time_t>(round->budgetMs / 1000);
        } else {
            const int64_t left = round->budgetMs - (zebMonotonicMs() - round->startMs);
            if (left <= 0) return 0;
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        }
        ZebFdSet set;
        ZEB_FD_ZERO(&set);
        ZEB_FD_SET(socket, &set);
        errno = 0;
        const int ready = forWriting ? TKN_select(socket + 1, nullptr, &set, nullptr, &timeout)
                                     : TKN_select(socket + 1, &set, nullptr, nullptr, &timeout);
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
        round->resumed = true;
    }
}

// Connects within seconds. The socket's send time-out bounds the connect
// (one that runs out fails with EINPROGRESS) and is cleared afterwards. A
// connect that a signal interrupts goes on in the background; it is
// completed by waiting, for the time left, until the socket is writable and
// reading its outcome.
bool connectWithin(int socket, const struct sockaddr_in &server, int seconds) {
    struct timeval bound = {seconds, 0};
    (void)TKN_setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&bound),
                         static_cast<int>(sizeof bound));
    Round round = newRound(seconds, true);
    errno = 0;
    bool connected = TKN_connect(socket, reinterpret_cast<const struct sockaddr *>(&server),
                                 static_cast<int>(sizeof server)) == 0;
    if (!connected && errno == EINTR && waitReady(socket, true, &round) > 0) {
        int error = -1;
        int length = static_cast<int>(sizeof error);
        connected = TKN_getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                                   &length) == 0 &&
                    error == 0;
    }
    struct timeval none = {0, 0};
    (void)TKN_setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&none),
                         static_cast<int>(sizeof none));
    return connected;
}

// Sends the whole message on a connection: a send that a signal interrupts
// is made again, and after a short send the rest is sent.
bool sendAll(int socket, const char *bytes, int length) {
    int sent = 0;
    while (sent < length) {
        errno = 0;
        const int n = TKN_send(socket, bytes + sent, length - sent, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || n > length - sent) return false;
        sent += n;
    }
    return true;
}

// One receive into chunk, made again when a signal interrupts it; for UDP
// with the sender's address in from.
int receive(int socket, bool tcp, char *chunk, struct sockaddr_in *from) {
    for (;;) {
        int got;
        errno = 0;
        if (tcp) {
            got = TKN_recv(socket, chunk, kBufferSize, 0);
        } else {
            std::memset(from, 0, sizeof *from);
            int fromLength = 16;
            got = TKN_recvfrom(socket, chunk, kBufferSize, 0, reinterpret_cast<struct sockaddr *>(from),
                               &fromLength);
        }
        if (got >= 0 || errno != EINTR) return got;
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

namespace {

ResultCode exchange(ExchangeContext *context, ZebSessionRoom *room) {
    if (context == nullptr) return ZEB_INVALID_PARAMETER;
    // The session's room, or buffers of this exchange's own.
    ZebPtr<char> ownRequest, ownChunk, ownResponse;
    char *request, *chunk, *response;
    if (room != nullptr) {
        static_assert(sizeof room->message >= kBufferSize && sizeof room->chunk >= kBufferSize &&
                      sizeof room->response >= kBufferSize);
        request = room->message;
        chunk = room->chunk;
        response = room->response;
    } else {
        ownRequest.reset(static_cast<char *>(zebMalloc(kBufferSize)));
        if (!ownRequest) return ZEB_NO_MEMORY;
        ownChunk.reset(static_cast<char *>(zebMalloc(kBufferSize)));
        if (!ownChunk) return ZEB_NO_MEMORY;
        ownResponse.reset(static_cast<char *>(zebMalloc(kBufferSize)));
        if (!ownResponse) return ZEB_NO_MEMORY;
        request = ownRequest.get();
        chunk = ownChunk.get();
        response = ownResponse.get();
    }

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

    ResultCode rc = room != nullptr ? zebFormRequestIn(context, request, kBufferSize, room)
                                    : wZEBFormRequestMessage(context, request, kBufferSize);
    if (rc != ZEB_SUCCESS) return rc;
    const int length = static_cast<int>(zebStrnlen(request, ZEB_MAX_MESSAGE));

    if (tcp) {
        const int connectSeconds = waitSeconds > kMinConnectSeconds ? waitSeconds : kMinConnectSeconds;
        if (created && !connectWithin(socket, server, connectSeconds)) return ZEB_NO_SERVER;
        if (!sendAll(socket, request, length)) return ZEB_STREAM_SEND_ERROR;
    } else {
        int sent;
        do {
            errno = 0;
            sent = TKN_sendto(socket, request, length, 0,
                              reinterpret_cast<const struct sockaddr *>(&server),
                              static_cast<int>(sizeof server));
        } while (sent < 0 && errno == EINTR);
        if (sent != length) return ZEB_SEND_ERROR;
    }
    // Nothing answers the close request.
    if (context->opCode == OPC_CLOSE_SESSION) return ZEB_SUCCESS;

    const bool opening = context->opCode == OPC_OPEN_SESSION;
    traceMessage("Message sent to the server: \n", request, opening);

    // Rounds of waiting: the loop ends once the answer is complete (or too
    // long to be), once part of it has arrived and a wait runs out, or after
    // three silent waits before anything arrived. A piece of the answer
    // ends its round; a stray datagram or a skipped answer to an earlier
    // request does not. A skipped answer gives back the wait that its
    // pieces halved: the request's own answer is waited for as if it had
    // not come.
    ZebCollector collector;
    zebCollectorStart(&collector, response);
    int silentWaits = 0;
    int messageWait = waitSeconds;  // the wait when the message being collected began
    int waitsGivenBack = 0;
    for (;;) {
        if (collector.received == 0) messageWait = waitSeconds;
        Round round = newRound(waitSeconds, false);
        bool ranOut = false;
        bool finished = false;
        for (;;) {
            const int ready = waitReady(socket, false, &round);
            if (ready < 0) return ZEB_SELECT_ERROR;
            if (ready == 0) {
                ranOut = true;
                break;
            }
            struct sockaddr_in from;
            const int got = receive(socket, tcp, chunk, &from);
            if (got < 0) return ZEB_READ_SIZE_ERROR;
            round.resumed = true;
            if (!tcp && !sameSender(from, server)) continue;  // not the server's
            if (got == 0) return ZEB_NO_SERVER;
            int skipped = 0;
            const ZebCollected state = collect(&collector, chunk, static_cast<size_t>(got),
                                               context->seqNum, opening, &skipped);
            if (skipped > 0 && waitSeconds < messageWait && waitsGivenBack < kMaxWaitsGivenBack) {
                ++waitsGivenBack;
                waitSeconds = messageWait;
                if (collector.received == 0) round = newRound(waitSeconds, false);
            }
            if (state != ZebCollected::Open) {
                finished = true;
                break;
            }
            if (collector.received > 0) break;
        }
        if (finished) break;
        const bool started = collector.received > 0;
        if (ranOut && (started || ++silentWaits >= kSilentWaits)) break;
        waitSeconds /= 2;
        if (started && waitSeconds < kMinPieceWaitSeconds) waitSeconds = kMinPieceWaitSeconds;
    }
    if (collector.received == 0) return ZEB_SERVER_TIMEOUT;

    char *text = collector.text;
    traceMessage("Message received from server:\n", text, opening);
    rc = room != nullptr ? zebCheckResponseIn(context, text, room)
                         : wZEBCheckResponseMessage(context, text);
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

}  // namespace

ResultCode TKW_xchange_text(ExchangeContext *context) { return exchange(context, nullptr); }

ResultCode zebExchangeIn(ExchangeContext *context, ZebSessionRoom *room) {
    return exchange(context, room);
}
