// A scripted loopback peer for the network tests, in the manner of a mock
// server. It listens on 127.0.0.1 on an ephemeral port (TCP or UDP), reads
// each request up to and including "</Message>", records its bytes, and
// answers it with the next reply of its script: given bytes, in pieces with
// pauses, nothing at all, or a close. A request with no reply left in the
// script gets no answer. It also speaks the server side of the envelope and
// of the session handshake, so that operation tests can run against it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PeerAction {
    // SendFromOtherPort and SendFromOtherAddress are for UDP only (TCP
    // ignores them): the bytes go to the client as a datagram from another
    // port of 127.0.0.1, or from 127.0.0.2 with the peer's own port.
    // Close on TCP shuts the peer's side down at once (the client reads the
    // end of the stream, never a reset) and then discards whatever the
    // client still sends until it closes too; UDP ignores it.
    enum Kind { Send, Pause, Close, SendFromOtherPort, SendFromOtherAddress } kind;
    std::string bytes;  // Send, SendFromOther...
    int milliseconds;   // Pause
};

// One reply: the actions run in order after a request has been read.
using PeerReply = std::vector<PeerAction>;

// Helpers to build replies.
PeerReply replyWith(const std::string &bytes);            // one piece
PeerReply replyInPieces(const std::vector<std::string> &pieces, int pauseMs);
PeerReply replyClose();                                    // close the connection
PeerReply replySilence();                                  // read, answer nothing
PeerReply replyFromOtherPort(const std::string &bytes);    // UDP only
PeerReply replyFromOtherAddress(const std::string &bytes); // UDP only

// A decoded request, as the server side sees it.
struct PeerRequest {
    std::string raw;        // the message bytes as received
    int opCode = -1;
    std::string clientVer, sessionId, lang;
    long long seqNum = -1;  // an unsigned 32-bit count; -1 when unreadable
    std::string data;       // the Data inner text (decrypted where needed)
    std::string check;      // the Check text
    bool decoded = false;   // the envelope could be opened
    bool checkOk = false;   // check is the digest text of data
};

class ScriptedPeer {
public:
    enum Transport { Tcp, Udp };
    explicit ScriptedPeer(Transport transport = Tcp);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    int port() const;

    // Appends a reply to the script.
    void script(PeerReply reply);
    // Accepts the connection and closes it at once, before any request.
    void closeOnAccept();
    // Runs reply on every accepted connection before any request is read
    // (for example a response that is already waiting when the client
    // sends). A Close in it ends the connection as closeOnAccept does.
    void onAccept(PeerReply reply);

    // Session key of the envelope's server side: later requests are
    // decrypted, and reply() encrypts with it. All zero until set.
    void setSessionKey(const unsigned char key[16]);

    // Serves a whole session instead of a fixed script: answers the opening
    // request by checking the client proof against password for user (a
    // refusal with error code 5 otherwise), issuing sessionId and the salt
    // serverSalt, and deriving the key; answers every later request with the
    // body that handler returns for (opCode, request body) encrypted under
    // the key. The close request gets no answer. A reply still in the
    // script takes the place of the handler for the next later request
    // (not for the opening or the close), so that a test can make one
    // answer of a session go wrong.
    using Handler = std::function<std::string(int opCode, const std::string &body)>;
    void serveSession(const std::string &user, const std::string &password,
                      const std::string &sessionId, const std::string &serverSalt,
                      Handler handler);

    // Requests received so far, in order (waits up to timeoutMs for at
    // least count of them).
    std::vector<PeerRequest> requests(size_t count = 0, int timeoutMs = 2000) const;
    // Number of connections accepted (TCP).
    int connections() const;

    // A response message of the envelope's shape; encrypted under key unless
    // key is null (then the Text element stands as it is).
    static std::string message(int opCode, const std::string &serverVer,
                               const std::string &sessionId, long long seqNum,
                               const std::string &respData,
                               const unsigned char *key);
    // The same with the whole Text element given (for a Check that does
    // not match its Data).
    static std::string messageWithText(int opCode, const std::string &serverVer,
                                       const std::string &sessionId, long long seqNum,
                                       const std::string &text, const unsigned char *key);
    // Opens a request message as the server does (decrypting under key
    // unless its OpCode is 0).
    static PeerRequest decode(const std::string &raw, const unsigned char *key);

    struct State;

private:
    std::unique_ptr<State> state_;
};
