// The scripted peer itself: the other network and operation tests stand on
// it, so its envelope must match the reference messages and its script must
// run as written.
#include "support/peer/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "lib/handshake.h"
#include "support/vectors.h"

namespace {

// The caller owns the returned descriptor and closes it. A failed connect is reported with EXPECT,
// because ASSERT cannot be used in a function that returns a value, so the descriptor comes back
// even then.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// Reads until count bytes (or a whole message) arrived, the stream ends or
// waitMs pass.
std::string readSome(int fd, size_t count, bool *ended = nullptr, int waitMs = 2000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Either condition ends the wait, so a caller that wants one whole message passes a generous
    // count such as 10000 and still returns at its closing tag. The result is not trimmed and may
    // be longer than count.
    while (got.size() < count && got.find("</Message>") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to the deadline test, so a silent peer
        // cannot hold the test much beyond waitMs.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // A result of 0 is an orderly end and gives true, while an error such as a reset gives
            // false. On a timeout the flag is not written, so callers set it to false first.
            if (ended) *ended = n == 0;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE that
// would kill the test program. The ASSERT leaves this helper only, and the calling test goes on.
void sendText(int fd, const std::string &text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

}  // namespace

TEST(Peer, MessageAndDecodeReproduceTheReferenceMessages) {
    auto cases = loadVectors("messages.json")["cases"];
    for (const auto &c : cases) {
        std::string key = c.contains("sessionKey_hex") ? hexToBytes(c["sessionKey_hex"]) : "";
        // The pointer looks into key, so key has to stay alive and unchanged while k is used. A
        // case without a session key passes null, which stands for an unencrypted message.
        const unsigned char *k = key.empty() ? nullptr : reinterpret_cast<const unsigned char *>(key.data());
        // Cases with respData are answers and are built and compared as text. The rest are
        // requests and go the other way, through decode.
        if (c.contains("respData")) {
            EXPECT_EQ(ScriptedPeer::message(c["opCode"], c["serverVer"], c["sessionId"], c["seqNum"],
                                            c["respData"], k),
                      c["message"]) << c["what"];
            continue;
        }
        PeerRequest r = ScriptedPeer::decode(c["message"], k);
        EXPECT_TRUE(r.decoded) << c["what"];
        EXPECT_TRUE(r.checkOk) << c["what"];
        EXPECT_EQ(r.opCode, c["opCode"]);
        EXPECT_EQ(r.clientVer, "3.1.1.0");
        EXPECT_EQ(r.sessionId, c["sessionId"]);
        EXPECT_EQ(r.seqNum, c["seqNum"]);
        EXPECT_EQ(r.lang, c["lang"]);
        EXPECT_EQ(r.data, c["reqData"]);
    }
}

TEST(Peer, DecodeRefusesWhatItCannotOpen) {
    auto cases = loadVectors("messages.json")["cases"];
    const std::string closeRequest = cases[1]["message"];
    const unsigned char wrongKey[16] = {1};
    EXPECT_FALSE(ScriptedPeer::decode(closeRequest, wrongKey).decoded);
    EXPECT_FALSE(ScriptedPeer::decode(closeRequest, nullptr).decoded);
    EXPECT_FALSE(ScriptedPeer::decode("<Message><Header></Header></Message>", nullptr).decoded);
    std::string badCheck = cases[0]["message"];
    // One changed character in the check leaves the message readable, so decoded stays true and
    // only checkOk drops. If the reference text no longer held these four characters, replace
    // would throw.
    badCheck.replace(badCheck.find("XO95"), 4, "XO96");
    PeerRequest r = ScriptedPeer::decode(badCheck, nullptr);
    EXPECT_TRUE(r.decoded);
    EXPECT_FALSE(r.checkOk);
}

TEST(Peer, RunsItsScriptRequestByRequest) {
    ScriptedPeer peer;
    // Each request takes the next script entry: a gets "one", b gets "two" in two pieces, and c
    // gets the close.
    peer.script(replyWith("one"));
    peer.script(replyInPieces({"tw", "o"}, 50));
    peer.script(replyClose());
    int fd = connectTo(peer.port());
    // Two requests in one write are still two requests.
    sendText(fd, "<Message>a</Message><Message>b</Message>");
    // Six is the length of both answers together, so the read ends as soon as the last piece is in
    // rather than at its timeout.
    EXPECT_EQ(readSome(fd, 6), "onetwo");
    sendText(fd, "<Message>c</Message>");
    bool ended = false;
    EXPECT_EQ(readSome(fd, 1, &ended), "");
    EXPECT_TRUE(ended);  // an orderly end of stream, not a reset
    auto requests = peer.requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].raw, "<Message>a</Message>");
    EXPECT_EQ(requests[2].raw, "<Message>c</Message>");
    EXPECT_EQ(peer.connections(), 1);
    ::close(fd);
}

TEST(Peer, CloseOnAcceptAndGreeting) {
    {
        ScriptedPeer peer;
        peer.closeOnAccept();
        int fd = connectTo(peer.port());
        sendText(fd, "<Message>x</Message>");
        bool ended = false;
        EXPECT_EQ(readSome(fd, 1, &ended), "");
        EXPECT_TRUE(ended);
        ::close(fd);
        // A connection closed on accept leaves no request behind, even though the client did send
        // one.
        EXPECT_TRUE(peer.requests().empty());
    }
    {
        ScriptedPeer peer;
        // The greeting goes out on connecting, and the client reads it without having written
        // anything.
        peer.onAccept(replyWith("hello"));
        int fd = connectTo(peer.port());
        EXPECT_EQ(readSome(fd, 5), "hello");
        ::close(fd);
    }
}

TEST(Peer, StopsPromptlyWhateverItIsDoing) {
    auto start = std::chrono::steady_clock::now();
    {
        ScriptedPeer peer;
        // The destructor has to break off this pause, otherwise the time limit at the end of the
        // test is missed.
        peer.script({PeerAction{PeerAction::Pause, "", 60000}});
        int fd = connectTo(peer.port());
        sendText(fd, "<Message></Message>");
        peer.requests(1);
        int idle = connectTo(peer.port());  // a second connection, never used
        ::close(fd);
        ::close(idle);
    }
    // Declared outside the block so that the socket is still open while the peer is destroyed, and
    // closed only afterwards.
    int stillConnected = -1;
    {
        ScriptedPeer peer;  // a client still connected when the peer stops
        peer.script(replyClose());
        stillConnected = connectTo(peer.port());
        sendText(stillConnected, "<Message></Message>");
        peer.requests(1);  // the peer now drains until the client closes
        ScriptedPeer udp(ScriptedPeer::Udp);
    }
    ::close(stillConnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Peer, UdpAnswersTheSenderAndCanSendFromElsewhere) {
    ScriptedPeer peer(ScriptedPeer::Udp);
    PeerReply reply = replyFromOtherPort("stray");
    reply.push_back(PeerAction{PeerAction::Send, "real", 0});
    peer.script(reply);
    // The socket is left unconnected on purpose: a connected UDP socket accepts datagrams from its
    // one peer address only and would never deliver "stray".
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(peer.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "<Message>u</Message>";
    ASSERT_EQ(::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(request.size()));
    for (const char *expected : {"stray", "real"}) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 2000), 0);
        char buffer[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), expected);
        // Both ports are in network byte order and can be compared as they are. The match must be
        // false for "stray" and true for "real".
        EXPECT_EQ(from.sin_port == to.sin_port, std::string(expected) == "real");
    }
    EXPECT_EQ(peer.requests(1)[0].raw, request);
    ::close(fd);
}

TEST(Peer, ServesASessionWithTheHandshake) {
    ScriptedPeer peer;
    peer.serveSession("alice", "pw", "SID-1", "SALT2", [](int opCode, const std::string &body) {
        return "<Resp" + std::to_string(opCode) + ">" + body + "</Resp>";
    });
    const std::string p = zebsrv::passwordDigest("pw");
    const std::string s1 = "AAECAwQFBgcICQoLDA0ODxAREhM=";
    // Only the proof differs between the refused and the accepted attempt, since user name and
    // salt are the same in both.
    auto openBody = [&](const std::string &proof) {
        return "<ReqOpenSession><UserID>" + zebsrv::base64Encode("alice") + "</UserID><AuthnType></AuthnType>"
               "<Salt1>" + s1 + "</Salt1><Hash>" + proof + "</Hash><ClientIPAddr></ClientIPAddr>"
               "<SysUserName></SysUserName></ReqOpenSession>";
    };
    auto request = [](int opCode, int seq, const std::string &data, const unsigned char *key) {
        // A request has the shape of an answer with ClientVer and Lang.
        std::string m = ScriptedPeer::message(opCode, "3.1.1.0", "SID-1", seq, data, key);
        // The first match is the opening tag, and the next line then deals with the closing one.
        // Old and new names have the same length.
        m.replace(m.find("ServerVer>"), 10, "ClientVer>");
        m.replace(m.find("</ServerVer>"), 12, "</ClientVer>");
        return m;
    };
    int fd = connectTo(peer.port());

    // A wrong proof is refused with error code 5.
    sendText(fd, request(0, 0, openBody(zebsrv::clientProof("alice", p, "other")), nullptr));
    std::string refused = readSome(fd, 10000);
    EXPECT_NE(refused.find("<ErrorCode>5</ErrorCode><ErrMsg>" +
                           zebsrv::base64Encode("Authentication failed.") + "</ErrMsg>"),
              std::string::npos);

    // The second attempt uses the same connection, so a refusal must not close it.
    sendText(fd, request(0, 0, openBody(zebsrv::clientProof("alice", p, s1)), nullptr));
    std::string opened = readSome(fd, 10000);
    const std::string expectedBody =
        zebsrv::formOpenSessionResponse("SALT2", zebsrv::serverProof("alice", p, s1, "SALT2"));
    // The answer carries the request's OpCode plus one and the same SeqNum. It is built with a
    // null key because the opening exchange comes before there is a session key.
    EXPECT_EQ(opened, ScriptedPeer::message(1, "3.1.1.0", "SID-1", 0, expectedBody, nullptr));

    // The key depends on both salts, so it can be formed only once the server's salt is known. The
    // later requests are all encrypted with it.
    const std::string key = zebsrv::sessionKey("alice", p, s1, "SALT2");
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    sendText(fd, request(10, 1, "<ReqLicCount/>", k));
    EXPECT_EQ(readSome(fd, 10000),
              ScriptedPeer::message(11, "3.1.1.0", "SID-1", 1, "<Resp10><ReqLicCount/></Resp>", k));

    // A scripted reply stands in for the handler once.
    peer.script(replyWith("scripted"));
    sendText(fd, request(4, 2, "<ReqAuthCode/>", k));
    EXPECT_EQ(readSome(fd, 8), "scripted");

    // The close request gets no answer.
    sendText(fd, request(2, 3, "", k));
    auto requests = peer.requests(5);
    // Two open attempts, the count request, the scripted one and the close make five, which puts
    // the close at index 4.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4].opCode, 2);
    EXPECT_TRUE(requests[4].decoded);
    // When nothing arrives and the connection stays open, the whole wait is spent, hence 200 ms
    // instead of the default 2 s.
    EXPECT_EQ(readSome(fd, 1, nullptr, 200), "");
    ::close(fd);
}
