/*
 * Puts an in-memory server behind the library's socket calls by handing it a provider with fake
 * functions. A send is parsed at once and its answer left in one pending buffer, which poll
 * reports as readable and recv drains. The opening sets the session key, and all canned answers
 * are then made under it; later requests just copy one out with their own sequence number.
 * Everything lives in one global without a lock, so it serves one connection used by one thread at
 * a time.
 */
#include "support/inprocess.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/sockets.h"
#include "support/calls.h"

namespace bench {

namespace {

constexpr int kSocket = 900;  // the one connection's descriptor

struct Server {
    unsigned char key[16] = {0};
    bool keyed = false;
    CannedAnswer answers[16];  // by request OpCode / 2
    bool made[16] = {false};
    // The unread part of the answer runs from pendingSent to pendingLength; when the two are equal
    // there is nothing to read.
    char pending[kBufferSize];
    size_t pendingLength = 0, pendingSent = 0;
    int32_t lastSeq = 0;
    bool capture = false;
    std::string lastRequest;
};
Server gServer;

// Makes the canned answers of every workload under the session key.
void makeAnswers() {
    for (Op op : kAllOps) {
        const int slot = answerSlot(op);
        // An answer's OpCode is the request's plus one. The sequence number 1 is a filler that
        // write replaces for each request.
        gServer.answers[slot] =
            CannedAnswer::of(responseMessage(opCode(op) + 1, kSessionId, 1, workload(op).answer, gServer.key));
        gServer.made[slot] = true;
    }
}

}  // namespace

size_t inProcessAnswer(const char *request, size_t length, char *out);

namespace {

// Does the server's whole work inside the client's send. A request it can't read or answer fails
// with EIO, and a good one is taken in full, so the client sees no partial sends.
ssize_t fakeSend(int, const void *buffer, size_t length, int) {
    const char *request = static_cast<const char *>(buffer);
    long op = -1, seq = 0;
    if (!headerNumber(request, length, "OpCode", &op) || !headerNumber(request, length, "SeqNum", &seq)) {
        errno = EIO;
        return -1;
    }
    gServer.lastSeq = static_cast<int32_t>(seq);
    if (gServer.capture) gServer.lastRequest.assign(request, length);
    // Whatever was left unread of the previous answer is dropped.
    gServer.pendingLength = gServer.pendingSent = 0;
    if (op == 0) {
        std::string answer;
        // Fills in the session key, so it must come before makeAnswers, which encodes the answers
        // under that key.
        if (!answerOpening(std::string(request, length), &answer, gServer.key)) {
            errno = EIO;
            return -1;
        }
        gServer.keyed = true;
        makeAnswers();
        std::memcpy(gServer.pending, answer.data(), answer.size());
        gServer.pendingLength = answer.size();
    } else if (op != 2) {
        // OpCode 2, the close, skips this branch and leaves nothing pending.
        gServer.pendingLength = inProcessAnswer(request, length, gServer.pending);
        if (gServer.pendingLength == 0) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<ssize_t>(length);
}

// Hands out the answer in pieces as large as the caller asks for: 1000 pending bytes read 600 at a
// time give 600, 400 and then 0, which a socket caller takes as the end of the connection.
ssize_t fakeRecv(int, void *buffer, size_t length, int) {
    size_t left = gServer.pendingLength - gServer.pendingSent;
    size_t n = left < length ? left : length;
    std::memcpy(buffer, gServer.pending + gServer.pendingSent, n);
    gServer.pendingSent += n;
    return static_cast<ssize_t>(n);
}

// Returns at once and ignores the timeout, since an answer is either already pending or won't
// come. POLLOUT is not reported, even when asked for.
int fakeSelect(struct pollfd *fds, nfds_t count, int) {
    bool readable = gServer.pendingSent < gServer.pendingLength;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = (readable && (fds[i].events & POLLIN)) ? POLLIN : 0;
        if (fds[i].revents != 0) ++ready;
    }
    return ready;
}

int fakeSocket(int, int, int) { return kSocket; }
int fakeClose(int) { return 0; }
int fakeConnect(int, const struct sockaddr *, socklen_t) { return 0; }
int fakeSetsockopt(int, int, int, const void *, socklen_t) { return 0; }

// Seven names get fakes and the rest go to the system's functions. The static_casts make the
// compiler check each fake against the type the library calls it through.
ZebSocketProc lookup(const char *name) {
    if (std::strcmp(name, "send") == 0) return zebSocketProc(static_cast<ZebSockSendFn>(fakeSend));
    if (std::strcmp(name, "recv") == 0) return zebSocketProc(static_cast<ZebSockRecvFn>(fakeRecv));
    if (std::strcmp(name, "select") == 0) return zebSocketProc(static_cast<ZebSockSelectFn>(fakeSelect));
    if (std::strcmp(name, "socket") == 0) return zebSocketProc(static_cast<ZebSockSocketFn>(fakeSocket));
    if (std::strcmp(name, "closesocket") == 0) return zebSocketProc(static_cast<ZebSockCloseFn>(fakeClose));
    if (std::strcmp(name, "connect") == 0) return zebSocketProc(static_cast<ZebSockConnectFn>(fakeConnect));
    if (std::strcmp(name, "setsockopt") == 0)
        return zebSocketProc(static_cast<ZebSockSetsockoptFn>(fakeSetsockopt));
    return zebSystemSocketLookup(name);
}

const ZebSocketProvider kProvider = {zebSystemSocketOpen, lookup, zebSystemSocketClose};

}  // namespace

// The provider goes in first, so that the session's connection uses it. keyed then confirms that
// the opening really passed through fakeSend and the answers exist.
bool openInProcessSession(SessionHandle *handle) {
    zebSetSocketProvider(&kProvider);
    if (enterConfigDir(5094).empty()) return false;
    return openSession(handle) && gServer.keyed;
}

void inProcessCapture(bool on) {
    gServer.capture = on;
    // Swapping with an empty string gives the memory back; clear would keep the capacity.
    if (!on) std::string().swap(gServer.lastRequest);
}
const std::string &inProcessLastRequest() { return gServer.lastRequest; }

const unsigned char *inProcessKey() { return gServer.key; }
int32_t inProcessLastSeq() { return gServer.lastSeq; }

size_t inProcessAnswer(const char *request, size_t length, char *out) {
    long op = -1, seq = 0;
    if (!headerNumber(request, length, "OpCode", &op) || !headerNumber(request, length, "SeqNum", &seq))
        return 0;
    int slot = answerSlot(op, length);
    // The opening and the close have no canned answer. Before the opening no slot is made, so
    // every request gives 0.
    if (op == 0 || op == 2 || slot < 0 || slot >= 16 || !gServer.made[slot]) return 0;
    return gServer.answers[slot].write(static_cast<int32_t>(seq), out);
}

}  // namespace bench
