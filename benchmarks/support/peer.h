// The loopback peers of the round-trip benchmarks, in threads of the
// benchmark process, one thread per connection, blocking sockets on
// 127.0.0.1.
//
// The protocol port speaks the server side: the real handshake for a
// connection that opens a session, the preset key for one that does not
// (the minimal client), and for every later request the canned answer of
// its operation, made once per connection under its key, with the
// request's sequence number written in. The raw port answers every message
// (up to "</Message>") with the bytes the protocol port last sent for the
// same operation, unparsed: a ping-pong of exactly the library's sizes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/protocol.h"

namespace bench {

class LoopbackPeer {
public:
    // cpu >= 0: every thread of the peer runs on that processor only.
    explicit LoopbackPeer(int cpu = -1);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;
    bool ok() const { return protocolPort_ > 0 && rawPort_ > 0; }
    int protocolPort() const { return protocolPort_; }
    int rawPort() const { return rawPort_; }

    // The last request and answer of op on a connection that opened a
    // session (the library's): what the raw ping-pong sends and answers.
    std::string request(Op op) const;
    std::string answer(Op op) const;
    // Makes request and answer (one exchange seen elsewhere, by a
    // RecordingRelay) what the raw port answers for messages of request's
    // operation, on connections made afterwards. False for a request
    // without an operation.
    bool keep(const std::string &request, const std::string &answer);


private:
    void acceptLoop(int listener, bool raw);
    void serveProtocol(int fd);
    void serveRaw(int fd);

    int protocolListener_ = -1, rawListener_ = -1;
    int protocolPort_ = 0, rawPort_ = 0;
    int wake_[2] = {-1, -1};
    int cpu_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThreads_[2];
    std::vector<std::thread> threads_;  // one per connection
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::string requests_[16], answers_[16];
};

// A relay, in a thread, between one client connection and the server on
// serverPort: it passes every message on unchanged and keeps each request
// after the opening with the answer to it (the exchanges whose sizes a raw
// ping-pong repeats). It ends when either side closes.
class RecordingRelay {
public:
    explicit RecordingRelay(int serverPort);
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay &) = delete;
    RecordingRelay &operator=(const RecordingRelay &) = delete;
    int port() const { return port_; }  // 0: no relay
    // Waits (at most 30 s) until the relay has ended; the exchanges it
    // passed, request and answer, in order.
    std::vector<std::pair<std::string, std::string>> exchanges();

private:
    void relay(int serverPort);

    int listener_ = -1, port_ = 0;
    std::thread thread_;
    std::vector<std::pair<std::string, std::string>> exchanges_;
};

// Keeps the calling thread on processor cpu (nothing when cpu < 0).
void pinThread(int cpu);
// Two processors the process may run on, for the client and its peer (the
// last two allowed); -1 each when there are fewer than two.
void pickProcessors(int *client, int *peer);

// A blocking loopback TCP client (sends and receives give up after 10 s);
// -1 on failure.
int connectLoopback(int port);
bool sendAll(int fd, const char *data, size_t n);
// Reads one message (up to and including "</Message>") into buffer (room
// size); its length, or 0 when the connection fails or closes.
size_t receiveMessage(int fd, char *buffer, size_t size);

}  // namespace bench
