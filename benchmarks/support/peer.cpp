/*
 * Serves loopback connections from inside the benchmark process, each on its own thread, behind
 * two listeners. Protocol connections go through the opening and get canned answers with the
 * request's sequence number written in; raw ones get stored answers byte for byte. The stored
 * pairs come from keep or from the first exchange of a slot after an opening, so they must exist
 * before a raw connection is made. A separate relay sits between one client and a server and
 * records what passes. The plain socket helpers at the end are shared by the relay.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace bench {

namespace {

const char kEnd[] = "</Message>";
// 10, without the terminating zero.
constexpr size_t kEndLength = sizeof kEnd - 1;

// The port is left at 0 for bind, so the kernel picks a free one and getsockname tells which.
// *port is written only on success, and the caller owns the descriptor.
int listenLoopback(int *port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Reads messages from a connection; calls handle for each complete one.
template <class Handle>
void readMessages(int fd, const std::atomic<bool> &stopping, Handle handle) {
    // Holds several messages, as one recv may bring the end of one and the start of the next.
    auto buffer = std::make_unique<char[]>(4 * kBufferSize);
    size_t have = 0;
    while (!stopping) {
        ssize_t n = ::recv(fd, buffer.get() + have, 4 * kBufferSize - have - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // The end tag may be split between two receives, so the search backs up by its length.
        // With 100 bytes held it starts at 90 and finds a tag whose first 6 bytes were the last to
        // arrive.
        size_t searchFrom = have > kEndLength ? have - kEndLength : 0;
        have += static_cast<size_t>(n);
        for (;;) {
            const char *end = static_cast<const char *>(
                memmem(buffer.get() + searchFrom, have - searchFrom, kEnd, kEndLength));
            if (end == nullptr) break;
            size_t length = static_cast<size_t>(end - buffer.get()) + kEndLength;
            // A false from the handler ends the connection's service.
            if (!handle(buffer.get(), length)) return;
            // The rest moves to the front, so the next message starts at 0 and has to be searched
            // from there.
            std::memmove(buffer.get(), buffer.get() + length, have - length);
            have -= length;
            searchFrom = 0;
        }
        if (have >= 4 * kBufferSize - 1) return;  // no message is this long
    }
}

}  // namespace

void pinThread(int cpu) {
    // A negative number means no pinning, which is what pickProcessors gives when it finds no
    // pair.
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Takes the two highest processors the process may use: with 0 to 3 allowed, the peer gets 3 and
// the client 2.
void pickProcessors(int *client, int *peer) {
    *client = *peer = -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        if (*peer < 0) *peer = cpu;
        else if (*client < 0) *client = cpu;
    }
    // With a single processor neither side is pinned, so both come back as -1.
    if (*client < 0) *peer = -1;
}

LoopbackPeer::LoopbackPeer(int cpu) : cpu_(cpu) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    protocolListener_ = listenLoopback(&protocolPort_);
    rawListener_ = listenLoopback(&rawPort_);
    if (protocolListener_ < 0 || rawListener_ < 0) {
        // Port 0 tells the caller that the peer is not running; no thread has been started.
        protocolPort_ = rawPort_ = 0;
        return;
    }
    acceptThreads_[0] = std::thread([this] {
        pinThread(cpu_);
        acceptLoop(protocolListener_, false);
    });
    acceptThreads_[1] = std::thread([this] {
        pinThread(cpu_);
        acceptLoop(rawListener_, true);
    });
}

// The order matters. The accept threads end first, so that no connection is added any more;
// shutdown then wakes the threads blocked in recv. Descriptors are closed after the joins, so that
// no thread can still be using one.
LoopbackPeer::~LoopbackPeer() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        // Nobody reads this byte, so the pipe stays readable and the one write wakes both accept
        // threads.
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    for (std::thread &t : acceptThreads_)
        if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : threads_) t.join();
    for (int fd : connections_) ::close(fd);
    for (int fd : {protocolListener_, rawListener_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::string LoopbackPeer::request(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_[answerSlot(op)];
}

std::string LoopbackPeer::answer(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_[answerSlot(op)];
}

// Stores a pair made elsewhere and replaces what the slot held. The slot depends on the request's
// length as well as its OpCode. Raw connections already being served keep the copies they took.
bool LoopbackPeer::keep(const std::string &request, const std::string &answer) {
    long op = -1;
    if (!headerNumber(request.data(), request.size(), "OpCode", &op)) return false;
    int slot = answerSlot(op, request.size());
    if (slot < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[slot] = request;
    answers_[slot] = answer;
    return true;
}

RecordingRelay::RecordingRelay(int serverPort) {
    listener_ = listenLoopback(&port_);
    if (listener_ < 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this, serverPort] { relay(serverPort); });
}

RecordingRelay::~RecordingRelay() {
    // The thread uses the listener, so it is joined before the close. If no client ever came, this
    // waits until the relay's 30 second poll runs out.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

// Serves a single client and then ends. Messages alternate strictly, one request and one answer,
// and a failure or a timeout on either side ends the loop.
void RecordingRelay::relay(int serverPort) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int server = connectLoopback(serverPort);
    auto request = std::make_unique<char[]>(kBufferSize), answer = std::make_unique<char[]>(kBufferSize);
    // Every message is passed on; a close request has no answer, and the
    // server's close ends the relay.
    for (bool opening = true; server >= 0; opening = false) {
        size_t n = receiveMessage(client, request.get(), kBufferSize);
        if (n == 0 || !sendAll(server, request.get(), n)) break;
        size_t m = receiveMessage(server, answer.get(), kBufferSize);
        if (m == 0 || !sendAll(client, answer.get(), m)) break;
        // The opening is passed on but not recorded.
        if (!opening) exchanges_.emplace_back(std::string(request.get(), n), std::string(answer.get(), m));
    }
    if (server >= 0) ::close(server);
    ::close(client);
}

std::vector<std::pair<std::string, std::string>> RecordingRelay::exchanges() {
    // Joining first makes the list complete and lets it be read without a lock. It blocks until
    // the relay ends, so the client should have closed its session before this is called.
    if (thread_.joinable()) thread_.join();
    return exchanges_;
}

// Waits on the listener and the wake pipe together, since a plain accept could not be interrupted
// by the destructor.
void LoopbackPeer::acceptLoop(int listener, bool raw) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents != 0 || stopping_) return;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Both accept threads add to the same two lists.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(fd);
        threads_.emplace_back([this, fd, raw] {
            pinThread(cpu_);
            raw ? serveRaw(fd) : serveProtocol(fd);
        });
    }
}

// The key, the canned answers and their flags are local to the connection, so answering needs no
// lock; the mutex is for the stored pairs.
void LoopbackPeer::serveProtocol(int fd) {
    auto answers = std::make_unique<CannedAnswer[]>(16);
    bool made[16] = {false};
    unsigned char key[16];
    // Requests that arrive before any opening are answered under this preset key.
    std::memcpy(key, kPresetKey, sizeof key);
    bool opened = false;
    auto out = std::make_unique<char[]>(kBufferSize);
    readMessages(fd, stopping_, [&](const char *message, size_t length) {
        long op = -1, seq = 0;
        if (!headerNumber(message, length, "OpCode", &op) ||
            !headerNumber(message, length, "SeqNum", &seq))
            return false;
        if (op == 0) {
            std::string answer;
            if (!answerOpening(std::string(message, length), &answer, key)) return false;
            opened = true;
            // The opening has set a new key, so answers made under the old one must be made again.
            for (bool &m : made) m = false;
            return sendAll(fd, answer.data(), answer.size());
        }
        if (op == 2) return true;  // the close gets no answer
        int slot = answerSlot(op, length);
        if (slot < 0) return false;
        // Answers are made on a slot's first request and reused afterwards, when only the sequence
        // number changes.
        if (!made[slot]) {
            const Workload *w = nullptr;
            for (Op o : kAllOps)
                if (answerSlot(o) == slot) w = &workload(o);
            if (w == nullptr) return false;
            answers[slot] = CannedAnswer::of(responseMessage(static_cast<int>(op) + 1, kSessionId, 1, w->answer, key));
            made[slot] = true;
        }
        size_t n = answers[slot].write(static_cast<int32_t>(seq), out.get());
        // Exchanges under the preset key are not stored, and of the others the first for each slot
        // is kept.
        if (opened) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (requests_[slot].empty()) {
                requests_[slot].assign(message, length);
                answers_[slot].assign(out.get(), n);
            }
        }
        return sendAll(fd, out.get(), n);
    });
}

// Copies the stored answers once at the start, so replying takes no lock, but pairs stored later
// are not seen. The replies keep their recorded sequence numbers, whatever the request carries.
void LoopbackPeer::serveRaw(int fd) {
    std::string replies[16];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < 16; ++i) replies[i] = answers_[i];
    }
    readMessages(fd, stopping_, [&](const char *message, size_t length) {
        long op = -1;
        if (!headerNumber(message, length, "OpCode", &op)) return false;
        int slot = answerSlot(op, length);
        // A slot with nothing stored ends the connection.
        if (slot < 0 || replies[slot].empty()) return false;
        return sendAll(fd, replies[slot].data(), replies[slot].size());
    });
}

// Returns a connected descriptor that the caller must close, or -1.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A peer that stops answering fails the benchmark instead of stalling it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

bool sendAll(int fd, const char *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // send may take part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that would end the process.
        ssize_t k = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Returns the message's length without the zero it puts after it, or 0 on a close, an error or a
// timeout. Bytes that came after the end tag are not kept for the next call, so it suits exchanges
// with one message under way at a time.
size_t receiveMessage(int fd, char *buffer, size_t size) {
    size_t have = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer + have, size - have - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        size_t from = have > kEndLength ? have - kEndLength : 0;
        have += static_cast<size_t>(n);
        const char *end = static_cast<const char *>(memmem(buffer + from, have - from, kEnd, kEndLength));
        if (end != nullptr) {
            size_t length = static_cast<size_t>(end - buffer) + kEndLength;
            buffer[length] = '\0';
            return length;
        }
        // The buffer is full without an end tag. One byte was held back for the terminating zero.
        if (have >= size - 1) return 0;
    }
}

}  // namespace bench
