#include "net/exchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_support.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"
#include "support/alloc_failures.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBody = "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>12</TotalCount></RespLicCount>";

// The plain answer to makeContext's request.
std::string plainAnswer(const std::string &body, int opCode = 11, int seqNum = 3) {
    return ScriptedPeer::message(opCode, "3.1.1.0", "SID-42", seqNum, body, nullptr);
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs one exchange and closes the socket it leaves behind.
ResultCode exchangeOnce(ExchangeContext *ctx) {
    ResultCode rc = TKW_xchange_text(ctx);
    closeContextSocket(ctx);
    return rc;
}

// The waits that reach the socket provider, in milliseconds.
std::vector<int> gWaits;
enum class SelectMode { PassOn, TimeOut, InterruptFirst, AlwaysInterrupt };
SelectMode gSelectMode = SelectMode::PassOn;

int recordingSelect(struct pollfd *fds, nfds_t count, int timeoutMs) {
    gWaits.push_back(timeoutMs);
    switch (gSelectMode) {
    case SelectMode::TimeOut:
        for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
        return 0;
    case SelectMode::InterruptFirst:
        if (gWaits.size() > 1) break;
        [[fallthrough]];
    case SelectMode::AlwaysInterrupt:
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        errno = EINTR;
        return -1;
    case SelectMode::PassOn:
        break;
    }
    auto system = reinterpret_cast<ZebSockSelectFn>(SocketOverrides::system("select"));
    return system(fds, count, timeoutMs);
}

class RecordedWaits : public ::testing::Test {
protected:
    void SetUp() override {
        gWaits.clear();
        gSelectMode = SelectMode::PassOn;
    }
    SocketOverrides overrides{{{"select", reinterpret_cast<ZebSocketProc>(&recordingSelect)}}};
};

// Connects to the peer, waits until count bytes of its greeting are there,
// and hands the connection to the context with every wait a poll: what has
// arrived is all the exchange gets.
void preConnect(ExchangeContext *ctx, ScriptedPeer &peer, size_t count) {
    ctx->socketHandle = connectLoopback(peer.port());
    EXPECT_TRUE(waitForBytes(ctx->socketHandle, count));
    ctx->timeoutMinutes = 0;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Exchange, RoundTripOverTcpKeepsItsConnection) {
    ScriptedPeer peer;
    peer.setSessionKey(kTestKey);
    peer.script(replyWith(answerFor(kBody)));
    peer.script(replyWith(answerFor(kBody, "3.1.1.0", 4)));
    ContextPtr ctx = makeContext(peer.port());
    ASSERT_EQ(TKW_xchange_text(ctx.get()), ZEB_SUCCESS);
    EXPECT_GT(ctx->socketHandle, 0);
    EXPECT_EQ(std::string(ctx->respData), kBody);
    EXPECT_EQ(ctx->respOpCode, 11);
    EXPECT_EQ(ctx->respSeqNum, 3);
    EXPECT_STREQ(ctx->serverVer, "3.1.1.0");
    EXPECT_STREQ(ctx->sessionId, "SID-42");

    PeerRequest r = peer.requests(1)[0];
    EXPECT_TRUE(r.decoded);
    EXPECT_TRUE(r.checkOk);
    EXPECT_EQ(r.opCode, OPC_LIC_COUNT);
    EXPECT_EQ(r.seqNum, 3);
    EXPECT_EQ(r.sessionId, "SID-42");
    EXPECT_EQ(r.lang, "en-US");
    EXPECT_EQ(r.data, ctx->reqData);

    // The next request of the session goes over the same connection.
    int socket = ctx->socketHandle;
    ctx->seqNum = 4;
    ASSERT_EQ(TKW_xchange_text(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(ctx->socketHandle, socket);
    EXPECT_EQ(peer.connections(), 1);
    closeContextSocket(ctx.get());
}

TEST(Exchange, AnExistingSocketIsUsedWithoutConnecting) {
    ScriptedPeer peer;
    peer.script(replyWith(answerFor(kBody)));
    ContextPtr ctx = makeContext(peer.port());
    int fd = connectLoopback(peer.port());
    ctx->socketHandle = fd;
    // A second connect on a connected socket would fail: ZEB_NO_SERVER.
    EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(ctx->socketHandle, fd);
    EXPECT_EQ(peer.connections(), 1);
    ::close(fd);
}

TEST(Exchange, ProtocolFlagsChooseTheTransport) {
    struct Case {
        int flags;
        ScriptedPeer::Transport transport;
        ResultCode expected;
    } cases[] = {
        {3, ScriptedPeer::Tcp, ZEB_SUCCESS},
        {1, ScriptedPeer::Tcp, ZEB_SUCCESS},
        {2, ScriptedPeer::Udp, ZEB_SUCCESS},
        {0, ScriptedPeer::Tcp, ZEB_UNDEFINED_PROTOCOL},
        {4, ScriptedPeer::Tcp, ZEB_UNDEFINED_PROTOCOL},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer(c.transport);
        peer.script(replyWith(answerFor(kBody)));
        ContextPtr ctx = makeContext(peer.port());
        ctx->protocolFlags = c.flags;
        ResultCode rc = TKW_xchange_text(ctx.get());
        EXPECT_EQ(rc, c.expected) << "flags " << c.flags;
        if (rc == ZEB_UNDEFINED_PROTOCOL) {
            EXPECT_EQ(ctx->socketHandle, 0) << "no socket is made";
        }
        closeContextSocket(ctx.get());
    }
}

TEST(Exchange, CollectsAResponseInPiecesAndDropsWhatFollowsItsEnd) {
    const std::string answer = answerFor(kBody);
    struct Case {
        const char *what;
        PeerReply reply;
    } cases[] = {
        {"two pieces", replyInPieces({answer.substr(0, 50), answer.substr(50)}, 100)},
        {"four pieces", replyInPieces({answer.substr(0, 9), answer.substr(9, 100), answer.substr(109, 1),
                                       answer.substr(110)}, 20)},
        {"bytes after the end in the same piece", replyWith(answer + "<junk")},
        {"a further piece after the end", replyInPieces({answer + "<a", "</a>"}, 0)},
        // A piece is text up to its first zero byte; what follows it in the
        // piece is dropped.
        {"a zero byte ends a piece",
         replyInPieces({answer.substr(0, 50) + std::string("\0junk", 5), answer.substr(50)}, 100)},
    };
    for (auto &c : cases) {
        ScriptedPeer peer;
        peer.script(c.reply);
        ContextPtr ctx = makeContext(peer.port());
        EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS) << c.what;
        EXPECT_EQ(std::string(ctx->respData), kBody) << c.what;
    }
}

TEST(Exchange, AResponseWithoutEndIsTakenOnceAWaitRunsOut) {
    const std::string answer = plainAnswer(kBody);
    const std::string cut = answer.substr(0, answer.size() - 17);  // before "</Body>"
    ScriptedPeer peer;
    peer.onAccept(replyWith(cut));
    ContextPtr ctx = makeContext(peer.port());
    preConnect(ctx.get(), peer, cut.size());
    auto start = Clock::now();
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_INVALID_SERVER_DATA);
    EXPECT_LT(msSince(start), 1000);
}

TEST(Exchange, TheResponseIsBoundTo15360Characters) {
    // A plain answer whose end tag ends exactly at the bound, and one
    // character longer.
    const size_t frame = plainAnswer("<B></B>").size();
    auto sized = [&](size_t total) {
        return plainAnswer("<B>" + std::string(total - frame, 'b') + "</B>");
    };
    const std::string exact = sized(ZEB_MAX_MESSAGE);
    const std::string over = sized(ZEB_MAX_MESSAGE + 1);
    ASSERT_EQ(exact.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));
    struct Case {
        const char *what;
        std::string greeting;
        ResultCode expected;
    } cases[] = {
        {"exactly at the bound, more behind", exact + std::string(5000, 'j'), ZEB_SUCCESS},
        {"end tag cut by the bound", over, ZEB_INVALID_SERVER_DATA},
        {"a long stream without end", std::string(40000, '<'), ZEB_INVALID_SERVER_DATA},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer;
        peer.onAccept(replyWith(c.greeting));
        ContextPtr ctx = makeContext(peer.port());
        preConnect(ctx.get(), peer, std::min<size_t>(c.greeting.size(), ZEB_MAX_MESSAGE + 1));
        EXPECT_EQ(exchangeOnce(ctx.get()), c.expected) << c.what;
        if (c.expected == ZEB_SUCCESS) {
            EXPECT_EQ(std::strlen(ctx->respData), ZEB_MAX_MESSAGE - frame + 7);
        }
    }
    // Collected over two receives: the second is cut to what still fits.
    ScriptedPeer peer;
    peer.onAccept(replyWith(exact.substr(0, 10000)));
    peer.script(replyWith(exact.substr(10000) + std::string(3000, 'j')));
    ContextPtr ctx = makeContext(peer.port());
    ctx->socketHandle = connectLoopback(peer.port());
    ASSERT_TRUE(waitForBytes(ctx->socketHandle, 10000));
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
}

TEST(Exchange, ASilentServerTimesOutAfterThreePolls) {
    ScopedTempDir dir;
    TraceToFile trace;
    ScriptedPeer peer;
    ContextPtr ctx = makeContext(peer.port());
    ctx->timeoutMinutes = 0;
    auto start = Clock::now();
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SERVER_TIMEOUT);
    EXPECT_LT(msSince(start), 1000);
    int selects = 0;
    for (const auto &e : traceEntries()) selects += e == "TKN_select()\n";
    EXPECT_EQ(selects, 3);
    EXPECT_EQ(peer.requests(1).size(), 1u);
}

TEST_F(RecordedWaits, TheWaitStartsAtTheTimeOutAndHalvesEveryRound) {
    gSelectMode = SelectMode::TimeOut;
    struct Case {
        int minutes;
        std::vector<int> waits;
    } cases[] = {
        {1, {60000, 30000, 15000}},
        {2, {120000, 60000, 30000}},
        {0, {0, 0, 0}},
        {-3, {0, 0, 0}},  // a negative time-out counts as 0
        // No overflow into a negative (endless) wait: clamped to 24 days.
        {INT_MAX, {ZEB_MAX_WAIT_SECONDS * 1000, ZEB_MAX_WAIT_SECONDS / 2 * 1000, ZEB_MAX_WAIT_SECONDS / 4 * 1000}},
        {INT_MAX / 60 + 1, {ZEB_MAX_WAIT_SECONDS * 1000, ZEB_MAX_WAIT_SECONDS / 2 * 1000, ZEB_MAX_WAIT_SECONDS / 4 * 1000}},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer;
        ContextPtr ctx = makeContext(peer.port());
        ctx->timeoutMinutes = c.minutes;
        gWaits.clear();
        EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SERVER_TIMEOUT) << c.minutes;
        EXPECT_EQ(gWaits, c.waits) << c.minutes;
    }
}

TEST(Exchange, InitialWaitIsComputedWithoutOverflow) {
    EXPECT_EQ(zebInitialWaitSeconds(0), 0);
    EXPECT_EQ(zebInitialWaitSeconds(-1), 0);
    EXPECT_EQ(zebInitialWaitSeconds(INT_MIN), 0);
    EXPECT_EQ(zebInitialWaitSeconds(1), 60);
    EXPECT_EQ(zebInitialWaitSeconds(ZEB_MAX_WAIT_SECONDS / 60), ZEB_MAX_WAIT_SECONDS);
    EXPECT_EQ(zebInitialWaitSeconds(ZEB_MAX_WAIT_SECONDS / 60 + 1), ZEB_MAX_WAIT_SECONDS);
    EXPECT_EQ(zebInitialWaitSeconds(INT_MAX), ZEB_MAX_WAIT_SECONDS);
    // The clamp in milliseconds still fits a millisecond wait.
    EXPECT_LE(static_cast<long long>(ZEB_MAX_WAIT_SECONDS) * 1000, INT_MAX);
}

TEST(Exchange, AHugeTimeOutStillGetsAPromptAnswer) {
    ScriptedPeer peer;
    peer.script(replyInPieces({answerFor(kBody).substr(0, 30), answerFor(kBody).substr(30)}, 50));
    ContextPtr ctx = makeContext(peer.port());
    ctx->timeoutMinutes = INT_MAX;
    auto start = Clock::now();
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_LT(msSince(start), 2000);
}

// The wait is halved after a round that brought text as after one that ran
// out: the second piece is awaited for half the first wait.
TEST_F(RecordedWaits, TheWaitHalvesAfterRoundsThatBringText) {
    const std::string answer = answerFor(kBody);
    ScriptedPeer peer;
    // The pause keeps the pieces apart even on a busy machine.
    peer.script(replyInPieces({answer.substr(0, 50), answer.substr(50)}, 300));
    ContextPtr ctx = makeContext(peer.port());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(gWaits, (std::vector<int>{60000, 30000}));
}

TEST_F(RecordedWaits, AnInterruptedWaitResumesForTheTimeLeft) {
    gSelectMode = SelectMode::InterruptFirst;
    ScriptedPeer peer;
    peer.script({PeerAction{PeerAction::Pause, "", 150}, PeerAction{PeerAction::Send, answerFor(kBody), 0}});
    ContextPtr ctx = makeContext(peer.port());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    ASSERT_GE(gWaits.size(), 2u);
    EXPECT_EQ(gWaits[0], 60000);
    // The same round goes on (not the next, halved one), for what is left.
    EXPECT_LT(gWaits[1], 60000 - 40);
    EXPECT_GT(gWaits[1], 60000 - 5000);
}

TEST_F(RecordedWaits, AnInterruptionWithNoTimeLeftEndsTheRound) {
    gSelectMode = SelectMode::AlwaysInterrupt;
    ScriptedPeer peer;
    ContextPtr ctx = makeContext(peer.port());
    ctx->timeoutMinutes = 0;
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SERVER_TIMEOUT);
    EXPECT_EQ(gWaits, (std::vector<int>{0, 0, 0}));
}

namespace {
std::atomic<int> gAlarms{0};
void onAlarm(int) { gAlarms.fetch_add(1); }
}  // namespace

// A periodic timer signal whose handler does not ask for restarted calls
// interrupts the exchange's waits again and again; the answer that comes
// later is still collected.
TEST(Exchange, AWaitInterruptedBySignalsResumes) {
    struct sigaction action {}, previous {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    struct itimerval timer {}, none {}, previousTimer {};
    timer.it_interval.tv_usec = 20000;
    timer.it_value.tv_usec = 20000;

    ScriptedPeer peer;
    peer.script({PeerAction{PeerAction::Pause, "", 300}, PeerAction{PeerAction::Send, answerFor(kBody), 0}});
    ContextPtr ctx = makeContext(peer.port());
    gAlarms = 0;
    auto start = Clock::now();
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, &previousTimer), 0);
    ResultCode rc = exchangeOnce(ctx.get());
    setitimer(ITIMER_REAL, &none, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(rc, ZEB_SUCCESS);
    EXPECT_GE(msSince(start), 250);
    EXPECT_GT(gAlarms.load(), 3);
    EXPECT_EQ(std::string(ctx->respData), kBody);
}

TEST(Exchange, ServerVersionIsComparedLexically) {
    struct Case {
        const char *version;
        ResultCode expected;
    } cases[] = {
        {"3.1.1.0", ZEB_SUCCESS},     {"3.2", ZEB_SUCCESS},           {"3.1.1.0.1", ZEB_SUCCESS},
        {"\xc3\xbf", ZEB_SUCCESS},    // unsigned bytes: 0xc3 sorts after "3"
        {"3.1.0.9", ZEB_VERSION_MISMATCH}, {"2.9", ZEB_VERSION_MISMATCH},
        {"", ZEB_VERSION_MISMATCH},   {"10.0", ZEB_VERSION_MISMATCH}, {"3.1.1", ZEB_VERSION_MISMATCH},
    };
    ScriptedPeer peer;
    for (const auto &c : cases) peer.script(replyWith(answerFor(kBody, c.version)));
    ContextPtr ctx = makeContext(peer.port());
    for (const auto &c : cases) {
        EXPECT_EQ(TKW_xchange_text(ctx.get()), c.expected) << '"' << c.version << '"';
    }
    EXPECT_EQ(peer.connections(), 1);
    closeContextSocket(ctx.get());
}

TEST(Exchange, SequenceNumberAndOpCodeOfTheAnswerAreChecked) {
    const std::string plain = plainAnswer(kBody);
    struct Case {
        const char *what;
        std::string answer;
        ResultCode expected;
    } cases[] = {
        {"another SeqNum", answerFor(kBody, "3.1.1.0", 4), ZEB_INVALID_SERVER_DATA},
        {"OpCode x reads as 0", replaced(plain, "<OpCode>11<", "<OpCode>x<"), ZEB_INVALID_SERVER_DATA},
        {"OpCode 0", replaced(plain, "<OpCode>11<", "<OpCode>0<"), ZEB_INVALID_SERVER_DATA},
        {"empty OpCode", replaced(plain, "<OpCode>11<", "<OpCode><"), ZEB_INVALID_SERVER_DATA},
        {"any other OpCode is taken", replaced(plain, "<OpCode>11<", "<OpCode>-4<"), ZEB_SUCCESS},
        {"a changed Check", replaced(plain, "=</Check>", "A</Check>"), ZEB_FAILED},
        // The version is compared before the SeqNum and the OpCode.
        {"an older version with another SeqNum", answerFor(kBody, "2.9", 4), ZEB_VERSION_MISMATCH},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer;
        peer.script(replyWith(c.answer));
        ContextPtr ctx = makeContext(peer.port());
        EXPECT_EQ(exchangeOnce(ctx.get()), c.expected) << c.what;
    }
}

TEST(Exchange, UnknownHostsAreRefused) {
    ScriptedPeer peer;
    struct Case {
        const char *what;
        std::string host;
    } cases[] = {
        {"the converter's failure value", "255.255.255.255"},
        {"too long for its narrow form", std::string(70, 'a')},
    };
    for (const auto &c : cases) {
        ContextPtr ctx = makeContext(peer.port());
        zebCopyText(ctx->serverHost, sizeof ctx->serverHost, c.host.c_str());
        EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_UNKNOWN_HOST) << c.what;
        EXPECT_GT(ctx->socketHandle, 0) << "the socket made stays with the caller";
        closeContextSocket(ctx.get());
    }
    // The host field is read within its bounds even unterminated.
    ContextPtr ctx = makeContext(peer.port());
    std::memset(ctx->serverHost, 'h', sizeof ctx->serverHost);
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_UNKNOWN_HOST);
}

TEST(Exchange, AServerThatIsNotThereOrClosesGivesNoServer) {
    {
        ScriptedPeer peer;
        peer.closeOnAccept();
        ContextPtr ctx = makeContext(peer.port());
        EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_NO_SERVER);
    }
    {
        ContextPtr ctx = makeContext(freePort());
        EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_NO_SERVER);
    }
    {
        // Closed after the request; the next request of the session fails too.
        ScriptedPeer peer;
        peer.script(replyClose());
        ContextPtr ctx = makeContext(peer.port());
        EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_NO_SERVER);
        ResultCode again = TKW_xchange_text(ctx.get());
        EXPECT_TRUE(again == ZEB_NO_SERVER || again == ZEB_STREAM_SEND_ERROR) << again;
        closeContextSocket(ctx.get());
    }
}

TEST(Exchange, UdpTakesOnlyTheServersDatagrams) {
    const std::string answer = answerFor(kBody);
    const std::string wrong = answerFor(kBody, "3.1.1.0", 99);  // refused if taken
    auto then = [](PeerReply first, const std::string &bytes) {
        first.push_back(PeerAction{PeerAction::Pause, "", 20});
        first.push_back(PeerAction{PeerAction::Send, bytes, 0});
        return first;
    };
    struct Case {
        const char *what;
        PeerReply reply;
        int minutes;
        ResultCode expected;
    } cases[] = {
        {"the server's datagram", replyWith(answer), 1, ZEB_SUCCESS},
        {"from another port first", then(replyFromOtherPort(wrong), answer), 1, ZEB_SUCCESS},
        {"from another address first", then(replyFromOtherAddress(wrong), answer), 1, ZEB_SUCCESS},
        {"only from another port", replyFromOtherPort(answer), 0, ZEB_SERVER_TIMEOUT},
        {"an empty datagram", replyWith(""), 1, ZEB_NO_SERVER},
    };
    for (auto &c : cases) {
        ScriptedPeer peer(ScriptedPeer::Udp);
        peer.setSessionKey(kTestKey);
        peer.script(c.reply);
        ContextPtr ctx = makeContext(peer.port());
        ctx->protocolFlags = ZEB_PROTOCOL_UDP;
        ctx->timeoutMinutes = c.minutes;
        EXPECT_EQ(exchangeOnce(ctx.get()), c.expected) << c.what;
        PeerRequest r = peer.requests(1)[0];
        EXPECT_TRUE(r.decoded) << c.what;
    }
}

namespace {
std::vector<int> gFromLengths;
std::vector<int> gUdpWaits;
ssize_t recordingRecvfrom(int socket, void *buffer, size_t length, int flags, struct sockaddr *from,
                          socklen_t *fromLength) {
    gFromLengths.push_back(fromLength != nullptr ? static_cast<int>(*fromLength) : -1);
    auto system = reinterpret_cast<ZebSockRecvfromFn>(SocketOverrides::system("recvfrom"));
    ssize_t n = system(socket, buffer, length, flags, from, fromLength);
    // The length comes back as the sender's address needs it, which may be
    // more than was given: the next receive must set it again.
    if (fromLength != nullptr) *fromLength = 28;
    return n;
}
int recordingUdpSelect(struct pollfd *fds, nfds_t count, int timeoutMs) {
    gUdpWaits.push_back(timeoutMs);
    auto system = reinterpret_cast<ZebSockSelectFn>(SocketOverrides::system("select"));
    return system(fds, count, timeoutMs);
}
}  // namespace

// A stray datagram ends its round (and the wait is halved) without
// becoming text; the sender's address length is 16 before every receive.
TEST(Exchange, UdpDiscardsAStrayDatagramInARoundOfItsOwn) {
    gFromLengths.clear();
    gUdpWaits.clear();
    SocketOverrides overrides({{"recvfrom", reinterpret_cast<ZebSocketProc>(&recordingRecvfrom)},
                               {"select", reinterpret_cast<ZebSocketProc>(&recordingUdpSelect)}});
    PeerReply reply = replyFromOtherPort("");  // an empty stray is not the server's end either
    reply.push_back(PeerAction{PeerAction::Pause, "", 50});
    reply.push_back(PeerAction{PeerAction::Send, answerFor(kBody), 0});
    ScriptedPeer peer(ScriptedPeer::Udp);
    peer.script(reply);
    ContextPtr ctx = makeContext(peer.port());
    ctx->protocolFlags = ZEB_PROTOCOL_UDP;
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(gUdpWaits, (std::vector<int>{60000, 30000}));
    EXPECT_EQ(gFromLengths, (std::vector<int>{16, 16}));
}

// A request that cannot be formed is refused before anything goes out: the
// socket made and the address resolved, but no connection and no request.
TEST(Exchange, ARequestThatCannotBeFormedIsNeverSent) {
    ScriptedPeer peer;
    peer.script(replyWith(answerFor(kBody)));
    ContextPtr ctx = makeContext(peer.port());
    std::string large = "<A>" + std::string(12000, 'y') + "</A>";
    zebCopyText(ctx->reqData, sizeof ctx->reqData, large.c_str());
    EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_BUFFER_TOO_SMALL);
    EXPECT_GT(ctx->socketHandle, 0);
    closeContextSocket(ctx.get());
    EXPECT_TRUE(peer.requests(1, 200).empty());
    EXPECT_EQ(peer.connections(), 0);
}

TEST(Exchange, TheCloseRequestIsSentAndNotAnswered) {
    ScopedTempDir dir;
    TraceToFile trace;
    ScriptedPeer peer;
    peer.setSessionKey(kTestKey);
    ContextPtr ctx = makeContext(peer.port());
    ctx->opCode = OPC_CLOSE_SESSION;
    ctx->reqData[0] = '\0';
    auto start = Clock::now();
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_LT(msSince(start), 500);
    PeerRequest r = peer.requests(1)[0];
    EXPECT_EQ(r.opCode, OPC_CLOSE_SESSION);
    EXPECT_TRUE(r.decoded);
    EXPECT_EQ(r.data, "");
    auto entries = traceEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], "TKW_xchange_text()");
    for (const auto &e : entries) EXPECT_EQ(e.find("Message sent"), std::string::npos) << e;
}

TEST(Exchange, TracesTheMessagesAsTheyTravel) {
    ScopedTempDir dir;
    TraceToFile trace;
    ScriptedPeer peer;
    // A percent sign in the answer is traced as text, not read as a format.
    const std::string body = "<RespLicCount><ErrorCode>0</ErrorCode><Hash>%s%n</Hash></RespLicCount>";
    peer.script(replyWith(answerFor(body)));
    ContextPtr ctx = makeContext(peer.port());
    ASSERT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    auto entries = traceEntries();
    std::vector<std::string> own;
    for (const auto &e : entries)
        if (e != "TKN_select()\n") own.push_back(e);
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0], "TKW_xchange_text()");
    EXPECT_EQ(own[1], "Message sent to the server: \n" + peer.requests(1)[0].raw);
    // As received, before it is opened; outside the opening nothing is
    // redacted.
    EXPECT_EQ(own[2], "Message received from server:\n" + answerFor(body));
}

TEST(Exchange, TheOpeningsProofsAreRedactedInTheTrace) {
    ScopedTempDir dir;
    TraceToFile trace;
    const std::string proof = "UmDMsHEt/bXbXtgeEmitAdQV0tc=";
    const std::string serverHash = "c2VydmVyLWhhc2gtc2VjcmV0MDA=";
    const std::string respBody = "<RespOpenSession><ErrorCode>0</ErrorCode><Salt2>S2</Salt2><Hash>" + serverHash +
                                 "</Hash><ErrMsg></ErrMsg><X><Hash/><HashX>keep</HashX><Hash a=\"1\">secret1</Hash>"
                                 "</X></RespOpenSession>";
    ScriptedPeer peer;
    peer.script(replyWith(ScriptedPeer::message(1, "3.1.1.0", "SID-42", 0, respBody, nullptr)));
    ContextPtr ctx = makeContext(peer.port());
    ctx->opCode = OPC_OPEN_SESSION;
    ctx->seqNum = 0;
    ctx->sessionId[0] = '\0';
    std::memset(ctx->sessionKey, 0, sizeof ctx->sessionKey);
    const std::string reqBody = "<ReqOpenSession><UserID>YWxpY2U=</UserID><Salt1>AAEC</Salt1><Hash>" + proof +
                                "</Hash></ReqOpenSession>";
    zebCopyText(ctx->reqData, sizeof ctx->reqData, reqBody.c_str());
    ASSERT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->respData), respBody);

    // The message on the wire is unchanged.
    EXPECT_NE(peer.requests(1)[0].raw.find("<Hash>" + proof + "</Hash>"), std::string::npos);
    std::string sent, received;
    for (const auto &e : traceEntries()) {
        if (e.rfind("Message sent", 0) == 0) sent = e;
        if (e.rfind("Message received", 0) == 0) received = e;
    }
    EXPECT_NE(sent.find("<Hash>(redacted)</Hash>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("<Salt1>AAEC</Salt1>"), std::string::npos);
    EXPECT_EQ(sent.find(proof), std::string::npos);
    EXPECT_NE(received.find("<Hash>(redacted)</Hash>"), std::string::npos) << received;
    EXPECT_EQ(received.find(serverHash), std::string::npos);
    EXPECT_NE(received.find("<Hash/><HashX>keep</HashX><Hash a=\"1\">(redacted)</Hash>"), std::string::npos)
        << received;
    EXPECT_EQ(received.find("secret1"), std::string::npos);
}

TEST(Exchange, AnUnfinishedHashIsRedactedToTheEnd) {
    ScopedTempDir dir;
    TraceToFile trace;
    const std::string text = "<Message><Header><OpCode>1</OpCode></Header><Body><Text><Data><Hash>secret2";
    ScriptedPeer peer;
    peer.onAccept(replyWith(text));
    ContextPtr ctx = makeContext(peer.port());
    ctx->opCode = OPC_OPEN_SESSION;
    ctx->seqNum = 0;
    preConnect(ctx.get(), peer, text.size());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_INVALID_SERVER_DATA);
    std::string received;
    for (const auto &e : traceEntries())
        if (e.rfind("Message received", 0) == 0) received = e;
    EXPECT_EQ(received, "Message received from server:\n<Message><Header><OpCode>1</OpCode></Header>"
                        "<Body><Text><Data><Hash>(redacted)");
}

namespace {
int failingSocket(int, int, int) {
    errno = EMFILE;
    return -1;
}
ssize_t shortSend(int socket, const void *buffer, size_t length, int flags) {
    auto system = reinterpret_cast<ZebSockSendFn>(SocketOverrides::system("send"));
    return system(socket, buffer, length > 0 ? length - 1 : 0, flags);
}
ssize_t failingSendto(int, const void *, size_t, int, const struct sockaddr *, socklen_t) {
    errno = EMSGSIZE;
    return -1;
}
int failingSelect(struct pollfd *, nfds_t, int) {
    errno = EINVAL;
    return -1;
}
ssize_t failingRecv(int, void *, size_t, int) {
    errno = ECONNRESET;
    return -1;
}
ssize_t failingRecvfrom(int, void *, size_t, int, struct sockaddr *, socklen_t *) {
    errno = ECONNREFUSED;
    return -1;
}
}  // namespace

TEST(Exchange, SocketFailuresMapToTheirCodes) {
    struct Case {
        const char *entry;
        ZebSocketProc replacement;
        bool udp;
        ResultCode expected;
    } cases[] = {
        {"socket", reinterpret_cast<ZebSocketProc>(&failingSocket), false, ZEB_SOCKET_ERROR},
        {"send", reinterpret_cast<ZebSocketProc>(&shortSend), false, ZEB_STREAM_SEND_ERROR},
        {"sendto", reinterpret_cast<ZebSocketProc>(&failingSendto), true, ZEB_SEND_ERROR},
        {"select", reinterpret_cast<ZebSocketProc>(&failingSelect), false, ZEB_SELECT_ERROR},
        {"recv", reinterpret_cast<ZebSocketProc>(&failingRecv), false, ZEB_READ_SIZE_ERROR},
        {"recvfrom", reinterpret_cast<ZebSocketProc>(&failingRecvfrom), true, ZEB_READ_SIZE_ERROR},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer(c.udp ? ScriptedPeer::Udp : ScriptedPeer::Tcp);
        peer.script(replyWith(answerFor(kBody)));
        SocketOverrides overrides({{c.entry, c.replacement}});
        ContextPtr ctx = makeContext(peer.port());
        ctx->protocolFlags = c.udp ? ZEB_PROTOCOL_UDP : ZEB_PROTOCOL_TCP;
        EXPECT_EQ(exchangeOnce(ctx.get()), c.expected) << c.entry;
    }
}

// The three buffers come first: an exchange that cannot have them writes
// no trace line at all.
struct TracedRun {
    ScopedTempDir dir;
    TraceToFile trace;
    ContextPtr ctx = makeContext(0);
};

TEST(Exchange, NoTraceLineWithoutTheBuffers) {
    const long allocations = zebtest::forEachAllocationFailure<TracedRun>(
        [](TracedRun &r) { return TKW_xchange_text(r.ctx.get()); },
        [](long n, ResultCode rc, TracedRun &r) {
            if (n < 1 || n > 3) return;
            EXPECT_EQ(rc, ZEB_NO_MEMORY) << n;
            EXPECT_EQ(r.ctx->socketHandle, 0) << n;
            EXPECT_TRUE(traceEntries().empty()) << n;
        });
    EXPECT_GT(allocations, 3);
}

struct AnsweredRun {
    ScriptedPeer peer;
    ContextPtr ctx;
    AnsweredRun() {
        peer.script(replyWith(answerFor(kBody)));
        ctx = makeContext(peer.port());
    }
    ~AnsweredRun() { closeContextSocket(ctx.get()); }
};

TEST(Exchange, AllocationFailuresAreReportedAndLeakNothing) {
    const long allocations = zebtest::forEachAllocationFailure<AnsweredRun>(
        [](AnsweredRun &r) { return TKW_xchange_text(r.ctx.get()); },
        [](long n, ResultCode rc, AnsweredRun &) {
            EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY) << "at allocation " << n;
        });
    EXPECT_GT(allocations, 7);
}
