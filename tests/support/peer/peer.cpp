/*
 * Plays the server side of a message protocol on a loopback port, over TCP or UDP, so that a
 * client can be tested against exact replies. One thread accepts connections or reads datagrams,
 * and each TCP connection gets a thread of its own. Every request goes through answer(), which
 * decodes and records it and picks a reply from the script, the session logic or the handler;
 * run() then carries out that reply's actions. The threads share State under one mutex, while a
 * pipe and an atomic flag end their waits. Script, key and session must be set before the client
 * sends the request they are meant for.
 */
#include "support/peer/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/handshake.h"

namespace {

const char kEnd[] = "</Message>";
// Leaves out the terminating zero that sizeof counts, so that cutting a message at this length
// ends right after its closing tag.
const size_t kEndLength = sizeof kEnd - 1;

// Text between the first open tag and the first close tag after it.
bool between(const std::string &text, const std::string &open, const std::string &close,
             std::string *out, size_t from = 0) {
    size_t start = text.find(open, from);
    if (start == std::string::npos) return false;
    start += open.size();
    size_t end = text.find(close, start);
    if (end == std::string::npos) return false;
    *out = text.substr(start, end - start);
    return true;
}

// Takes the whole text or nothing: "12" gives 12, while "12x", an empty text and a number outside
// int leave *value as it was. The range test is needed because long can be wider than int.
bool readInt(const std::string &text, int *value) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// A sequence number: decimal digits of an unsigned 32-bit count.
bool readCount(const std::string &text, long long *value) {
    // The digit test comes first because strtoull accepts a sign and leading spaces: "-1" would
    // convert without an error to a huge value.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > 0xFFFFFFFFull) return false;
    *value = static_cast<long long>(v);
    return true;
}

// AES-128-ECB over whole blocks (the caller pads); empty on failure.
std::string aesEcb(const std::string &in, const unsigned char *key, bool encrypt) {
    if (in.size() % 16 != 0) return std::string();
    if (in.empty()) return std::string();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::string();
    // The spare block is the room EVP may ask for beyond the input. With padding off and whole
    // blocks the output is as long as the input, and the resize below cuts it to what was written.
    std::string out(in.size() + 16, '\0');
    int n = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                               reinterpret_cast<const unsigned char *>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // An empty result stands for failure as well as for empty input, so a caller that must tell
    // them apart has to look at its input, as decode() does.
    if (!ok) return std::string();
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Blocks every signal in the calling thread; returns the previous mask.
sigset_t blockSignals() {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    return previous;
}

}  // namespace

PeerReply replyWith(const std::string &bytes) { return {PeerAction{PeerAction::Send, bytes, 0}}; }

// Puts a pause between the pieces but none before the first or after the last: three pieces give
// send, pause, send, pause, send. An empty list gives an empty reply, which is the same as
// silence.
PeerReply replyInPieces(const std::vector<std::string> &pieces, int pauseMs) {
    PeerReply reply;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) reply.push_back(PeerAction{PeerAction::Pause, "", pauseMs});
        reply.push_back(PeerAction{PeerAction::Send, pieces[i], 0});
    }
    return reply;
}

PeerReply replyClose() { return {PeerAction{PeerAction::Close, "", 0}}; }
PeerReply replySilence() { return {}; }
PeerReply replyFromOtherPort(const std::string &bytes) {
    return {PeerAction{PeerAction::SendFromOtherPort, bytes, 0}};
}
PeerReply replyFromOtherAddress(const std::string &bytes) {
    return {PeerAction{PeerAction::SendFromOtherAddress, bytes, 0}};
}

struct ScriptedPeer::State {
    Transport transport = Tcp;
    int listenFd = -1;  // TCP listener or the UDP socket
    int port = 0;
    // The byte written at shutdown is never read back, so the pipe stays readable and wakes every
    // thread that polls it, however many there are and whenever they get there.
    int wake[2] = {-1, -1};  // readable once stopping
    // Atomic because the waiting and sending loops read it without holding the mutex.
    std::atomic<bool> stopping{false};
    std::thread mainThread;

    // Guards the fields below it. The transport, the descriptors and the port need no lock, as
    // they are set before the first thread starts and the descriptors are closed after the last
    // one has ended.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::thread> connectionThreads;
    std::vector<int> openConnections;
    std::deque<PeerReply> script;
    std::vector<PeerRequest> requests;
    int connections = 0;
    bool closeOnAccept = false;
    bool haveAcceptReply = false;
    PeerReply acceptReply;
    // Replaced by setSessionKey() or by an accepted open request; all connections of the peer
    // share this one key.
    unsigned char key[16] = {0};

    bool session = false;
    std::string user, password, sessionId, serverSalt;
    Handler handler;

    // Where the replies of one request go.
    struct Sink {
        int fd;
        bool tcp;
        sockaddr_in client;  // UDP
    };

    // Waits until fd is readable (true) or the peer stops / timeoutMs runs
    // out (false). timeoutMs -1: no limit.
    bool waitReadable(int fd, int timeoutMs) const {
        for (;;) {
            if (stopping) return false;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // The wake pipe is looked at before fd, so a stop wins even when input is waiting. A
            // hang-up or an error on fd counts as readable, and the caller's next recv reports it.
            if (fds[1].revents != 0) return false;
            return true;
        }
    }

    void pause(int ms) const {
        if (ms <= 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The time left is worked out anew in each round, so a poll cut short by a signal does
            // not lengthen the pause.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || stopping) return;
            pollfd fd = {wake[0], POLLIN, 0};
            int n = ::poll(&fd, 1, static_cast<int>(left));
            if (n > 0) return;
        }
    }

    static void sendAll(int fd, const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error return, where SIGPIPE could end the test program.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    void sendDatagramFrom(const char *address, int fromPort, const Sink &sink,
                          const std::string &bytes) const {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(fromPort));
        ::inet_pton(AF_INET, address, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            from.sin_port = 0;  // the port is taken: any other will do
            if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                ::close(fd);
                return;
            }
        }
        ::sendto(fd, bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr *>(&sink.client), sizeof sink.client);
        ::close(fd);
    }

    // Shuts the sending side down and discards input until the client
    // closes (or the peer stops), so that the client sees an orderly end
    // of the stream rather than a reset.
    void closeGracefully(int fd) const {
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (waitReadable(fd, -1)) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
    }

    // Runs the actions of reply; false when the connection was closed.
    bool run(const PeerReply &reply, const Sink &sink) const {
        // An empty reply runs no action and returns true, so silence keeps the connection open for
        // the next request.
        for (const PeerAction &action : reply) {
            if (stopping) return false;
            switch (action.kind) {
            case PeerAction::Send:
                if (sink.tcp) {
                    sendAll(sink.fd, action.bytes);
                } else {
                    ::sendto(sink.fd, action.bytes.data(), action.bytes.size(), 0,
                             reinterpret_cast<const sockaddr *>(&sink.client), sizeof sink.client);
                }
                break;
            case PeerAction::Pause:
                pause(action.milliseconds);
                break;
            case PeerAction::Close:
                if (sink.tcp) {
                    closeGracefully(sink.fd);
                    return false;
                }
                // A datagram socket has no connection to end, so for UDP a close does nothing and
                // the actions after it still run.
                break;
            case PeerAction::SendFromOtherPort:
                // Port 0 lets the system choose, which gives a source port other than the peer's
                // own, as that one is still bound.
                if (!sink.tcp) sendDatagramFrom("127.0.0.1", 0, sink, action.bytes);
                break;
            case PeerAction::SendFromOtherAddress:
                // Keeps the peer's port and changes only the address, so that a client comparing
                // ports alone would not notice the difference.
                if (!sink.tcp) sendDatagramFrom("127.0.0.2", port, sink, action.bytes);
                break;
            }
        }
        return true;
    }

    static std::string otherError(const std::string &text) {
        // Base64 has no angle brackets, so the text cannot be mistaken for a tag of the message
        // around it.
        return "<OtherError><ErrorCode>9</ErrorCode><ErrMsg>" + zebsrv::base64Encode(text) +
               "</ErrMsg></OtherError>";
    }

    // Records a request and works out its reply.
    PeerReply answer(const std::string &raw) {
        // The lock covers decoding too, since the key may be changed by another connection or by
        // the test. The request is recorded before its reply is sent, so a client that has its
        // answer will find the request in requests().
        std::unique_lock<std::mutex> lock(mutex);
        PeerRequest request = ScriptedPeer::decode(raw, key);
        requests.push_back(request);
        changed.notify_all();

        if (!session) {
            // Without a session the script is the only source of replies: one is used up for each
            // request, and once it is empty the peer stays silent.
            if (script.empty()) return replySilence();
            PeerReply reply = std::move(script.front());
            script.pop_front();
            return reply;
        }
        if (request.opCode == 2) return replySilence();
        // An open request is answered before the script is looked at, so it uses up no scripted
        // reply; neither does operation 2, which gets silence. The answer goes out unencrypted
        // (null key), because the client has no session key yet, and a refusal carries an empty
        // session id.
        if (request.opCode == 0) {
            zebsrv::OpenSessionOutcome outcome =
                zebsrv::answerOpenSession(request.data, user, password, serverSalt);
            if (outcome.accepted) std::memcpy(key, outcome.key.data(), sizeof key);
            return replyWith(ScriptedPeer::message(1, "3.1.1.0", outcome.accepted ? sessionId : "",
                                                   request.seqNum, outcome.body, nullptr));
        }
        // Within a session a scripted reply takes the place of the handler for one request, which
        // lets a test spoil a single answer in an otherwise normal exchange.
        if (!script.empty()) {
            PeerReply reply = std::move(script.front());
            script.pop_front();
            return reply;
        }
        unsigned char sessionKey[16];
        // Key and handler are copied so that the lock can be released before the handler runs. The
        // handler may then take its time or call this peer's locking methods, which would deadlock
        // if the mutex were still held.
        std::memcpy(sessionKey, key, sizeof sessionKey);
        Handler handle = handler;
        lock.unlock();
        std::string body = !request.decoded ? otherError("Malformed request.")
                           : handle         ? handle(request.opCode, request.data)
                                            : otherError("No handler.");
        // An answer's operation code is the request's plus one, so request 6 is answered with 7,
        // and it repeats the request's sequence number.
        return replyWith(ScriptedPeer::message(request.opCode + 1, "3.1.1.0", sessionId,
                                               request.seqNum, body, sessionKey));
    }

    void serveConnection(int fd) {
        Sink sink{fd, true, {}};
        bool open = true;
        bool closeNow = false;
        PeerReply greeting;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closeNow = closeOnAccept;
            if (haveAcceptReply) greeting = acceptReply;
        }
        if (closeNow) {
            closeGracefully(fd);
            open = false;
        } else if (!greeting.empty()) {
            open = run(greeting, sink);
        }
        // TCP keeps no message boundaries, so input is gathered here until an end tag shows up.
        // One recv may bring half a message or several; complete ones are answered in order and
        // the remainder waits for more bytes.
        std::string pending;
        char buffer[65536];
        while (open && waitReadable(fd, -1)) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while (open && (end = pending.find(kEnd)) != std::string::npos) {
                std::string raw = pending.substr(0, end + kEndLength);
                pending.erase(0, end + kEndLength);
                open = run(answer(raw), sink);
            }
        }
        // Closing and unlisting happen under one lock. Otherwise the destructor could shut down a
        // descriptor number that is already closed and perhaps in use for something else.
        std::lock_guard<std::mutex> lock(mutex);
        ::close(fd);
        openConnections.erase(std::remove(openConnections.begin(), openConnections.end(), fd),
                              openConnections.end());
    }

    void acceptLoop() {
        while (waitReadable(listenFd, -1)) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // The client may be gone before it is accepted; that must not end the loop for those
            // that follow.
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                ::close(fd);
                break;
            }
            ++connections;
            openConnections.push_back(fd);
            // The new thread inherits this thread's blocked signals. It starts by taking the mutex
            // held here, so the descriptor is listed before the thread can serve or remove it.
            connectionThreads.emplace_back([this, fd] { serveConnection(fd); });
            changed.notify_all();
        }
    }

    void datagramLoop() {
        std::vector<char> buffer(65536);
        while (waitReadable(listenFd, -1)) {
            Sink sink{listenFd, false, {}};
            socklen_t length = sizeof sink.client;
            ssize_t n = ::recvfrom(listenFd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr *>(&sink.client), &length);
            if (n < 0) continue;
            // Each datagram is taken as one whole request, with no search for an end tag. All
            // clients are served on this one thread, so a pause in a reply also delays the
            // datagrams behind it.
            run(answer(std::string(buffer.data(), static_cast<size_t>(n))), sink);
        }
    }
};

// Each failure is reported to gtest and leaves the peer without a thread, with port() still 0. The
// destructor copes with such a half-made peer by testing each descriptor and the thread before
// using them.
ScriptedPeer::ScriptedPeer(Transport transport) : state_(new State) {
    State &s = *state_;
    s.transport = transport;
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    s.listenFd = ::socket(AF_INET, (transport == Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0) {
        ADD_FAILURE() << "socket failed";
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks for any free port, so tests running in parallel do not collide; getsockname then
    // tells which one was given.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(s.listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (transport == Tcp && ::listen(s.listenFd, 16) != 0) ||
        ::getsockname(s.listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ADD_FAILURE() << "bind/listen failed: " << std::strerror(errno);
        return;
    }
    s.port = ntohs(address.sin_port);
    // The peer's threads take no signals: a test that interrupts the
    // client's waits with a timer reaches the client's thread only.
    sigset_t previous = blockSignals();
    if (transport == Tcp)
        s.mainThread = std::thread([&s] { s.acceptLoop(); });
    else
        s.mainThread = std::thread([&s] { s.datagramLoop(); });
    // A thread takes over the signal mask of its creator, so the signals are blocked just before
    // the start and the caller's mask is put back here.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The order matters. The flag and the pipe end the waits, and the main thread is joined first so
// that no connection can be added any more. Shutting the open sockets down then frees a thread
// stuck in send, which does not watch the pipe. Descriptors are closed last, when no thread uses
// them.
ScriptedPeer::~ScriptedPeer() {
    State &s = *state_;
    s.stopping = true;
    if (s.wake[1] >= 0) {
        char c = 1;
        while (::write(s.wake[1], &c, 1) < 0 && errno == EINTR) {
        }
    }
    if (s.mainThread.joinable()) s.mainThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (int fd : s.openConnections) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that they can be joined without the lock: each of them
        // needs the mutex to finish, and joining while holding it would hang.
        threads.swap(s.connectionThreads);
    }
    for (std::thread &t : threads) t.join();
    if (s.listenFd >= 0) ::close(s.listenFd);
    for (int fd : s.wake)
        if (fd >= 0) ::close(fd);
}

int ScriptedPeer::port() const { return state_->port; }

void ScriptedPeer::script(PeerReply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script.push_back(std::move(reply));
}

void ScriptedPeer::closeOnAccept() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closeOnAccept = true;
}

void ScriptedPeer::onAccept(PeerReply reply) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->haveAcceptReply = true;
    state_->acceptReply = std::move(reply);
}

void ScriptedPeer::setSessionKey(const unsigned char key[16]) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::memcpy(state_->key, key, sizeof state_->key);
}

void ScriptedPeer::serveSession(const std::string &user, const std::string &password,
                                const std::string &sessionId, const std::string &serverSalt,
                                Handler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->session = true;
    state_->user = user;
    state_->password = password;
    state_->sessionId = sessionId;
    state_->serverSalt = serverSalt;
    state_->handler = std::move(handler);
}

// Returns all requests recorded so far, as a copy, once there are at least count of them or the
// time is up. The result can therefore be shorter than count, and callers should check its size; a
// count of 0 does not wait.
std::vector<PeerRequest> ScriptedPeer::requests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return state_->requests.size() >= count; });
    return state_->requests;
}

int ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Counts accepted TCP connections, including those closed at once by closeOnAccept(); for UDP
    // it stays 0.
    return state_->connections;
}

std::string ScriptedPeer::message(int opCode, const std::string &serverVer,
                                  const std::string &sessionId, long long seqNum,
                                  const std::string &respData, const unsigned char *key) {
    // The digest is taken over the plain data, before any encryption. A test that needs a wrong
    // digest or a broken envelope builds the text itself and calls messageWithText().
    return messageWithText(opCode, serverVer, sessionId, seqNum,
                           "<Text><Data>" + respData + "</Data><Check>" +
                               zebsrv::digestText(respData) + "</Check></Text>",
                           key);
}

std::string ScriptedPeer::messageWithText(int opCode, const std::string &serverVer,
                                          const std::string &sessionId, long long seqNum,
                                          const std::string &text, const unsigned char *key) {
    std::string body = text;
    if (key != nullptr) {
        std::string padded = text;
        // Rounds up to whole cipher blocks with zero bytes: 20 bytes become 32, while 16 stay 16.
        // No length is stored, so the reader finds the end of the text at the first zero byte.
        padded.resize((text.size() + 15) / 16 * 16, '\0');
        body = zebsrv::base64Encode(aesEcb(padded, key, true));
    }
    return "<Message><Header><OpCode>" + std::to_string(opCode) + "</OpCode><ServerVer>" +
           serverVer + "</ServerVer><SessionId>" + sessionId + "</SessionId><SeqNum>" +
           std::to_string(seqNum) + "</SeqNum></Header><Body>" + body + "</Body></Message>";
}

// Stops at the first part it cannot read and returns what it has by then, with raw always filled
// in. decoded is set only when the whole envelope was understood; a wrong digest still counts as
// decoded and shows in checkOk alone.
PeerRequest ScriptedPeer::decode(const std::string &raw, const unsigned char *key) {
    PeerRequest r;
    r.raw = raw;
    std::string header, field, body;
    if (!between(raw, "<Header>", "</Header>", &header)) return r;
    if (between(header, "<OpCode>", "</OpCode>", &field)) readInt(field, &r.opCode);
    between(header, "<ClientVer>", "</ClientVer>", &r.clientVer);
    between(header, "<SessionId>", "</SessionId>", &r.sessionId);
    if (between(header, "<SeqNum>", "</SeqNum>", &field)) readCount(field, &r.seqNum);
    between(header, "<Lang>", "</Lang>", &r.lang);

    size_t bodyStart = raw.find("<Body>");
    size_t bodyEnd = raw.rfind("</Body>");
    // The 6 is the length of "<Body>". The last test rejects a closing tag that comes before the
    // opening one, for which the length below would wrap around.
    if (bodyStart == std::string::npos || bodyEnd == std::string::npos || bodyEnd < bodyStart + 6)
        return r;
    body = raw.substr(bodyStart + 6, bodyEnd - bodyStart - 6);

    std::string text;
    // Operation 0 opens the session, before a key is agreed, so its body is plain text; the others
    // are Base64 over AES blocks.
    if (r.opCode == 0) {
        text = body;
    } else {
        if (key == nullptr) return r;
        std::string cipher;
        if (!zebsrv::base64Decode(body, &cipher) || cipher.size() % 16 != 0) return r;
        text = aesEcb(cipher, key, false);
        // Tells a failed decryption from an empty body; the latter goes on and is turned down by
        // the envelope test.
        if (!cipher.empty() && text.empty()) return r;
        size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
    }
    static const std::string open = "<Text><Data>", close = "</Check></Text>";
    // The size test must come before the second compare: a text shorter than both tags together
    // could make the subtraction wrap around and compare throw.
    if (text.compare(0, open.size(), open) != 0 || text.size() < open.size() + close.size() ||
        text.compare(text.size() - close.size(), close.size(), close) != 0)
        return r;
    // Searches from the end, so data that itself contains this pair of tags is kept whole.
    size_t checkStart = text.rfind("</Data><Check>");
    if (checkStart == std::string::npos || checkStart < open.size()) return r;
    r.data = text.substr(open.size(), checkStart - open.size());
    // 14 is the length of "</Data><Check>".
    size_t checkText = checkStart + 14;
    r.check = text.substr(checkText, text.size() - close.size() - checkText);
    r.decoded = true;
    r.checkOk = zebsrv::digestText(r.data) == r.check;
    return r;
}
