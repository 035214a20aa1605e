#include "net/exchange.h"

#include <fcntl.h>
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

// A context of the opening exchange, whose answers stand in the clear, so
// that the lengths of a test's answers are exact.
ContextPtr openingContext(int port) {
    ContextPtr ctx = makeContext(port);
    ctx->opCode = OPC_OPEN_SESSION;
    return ctx;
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

// Once part of the answer is there, a wait is never shorter than a second,
// also when every wait was a poll: the next wait that runs out then ends
// the answer as it stands.
TEST_F(RecordedWaits, AResponseWithoutEndIsTakenOnceAWaitRunsOut) {
    const std::string answer = answerFor(kBody);
    const std::string cut = answer.substr(0, answer.size() - 17);  // before "</Body>"
    ScriptedPeer peer;
    peer.onAccept(replyWith(cut));
    ContextPtr ctx = makeContext(peer.port());
    preConnect(ctx.get(), peer, cut.size());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(gWaits, (std::vector<int>{0, 1000}));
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
        ContextPtr ctx = openingContext(peer.port());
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
    ContextPtr ctx = openingContext(peer.port());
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
    const std::string good = answerFor(kBody);
    const std::string wrongCheck = ScriptedPeer::messageWithText(
        11, "3.1.1.0", "SID-42", 3, "<Text><Data>" + kBody + "</Data><Check>2jmj7l5rSw0yVb/vlWAYkK/YBwk=</Check></Text>",
        kTestKey);
    struct Case {
        const char *what;
        std::string answer;
        ResultCode expected;
    } cases[] = {
        {"a later SeqNum", answerFor(kBody, "3.1.1.0", 4), ZEB_INVALID_SERVER_DATA},
        {"OpCode x reads as 0", replaced(good, "<OpCode>11<", "<OpCode>x<"), ZEB_INVALID_SERVER_DATA},
        {"OpCode 0", replaced(good, "<OpCode>11<", "<OpCode>0<"), ZEB_INVALID_SERVER_DATA},
        {"empty OpCode", replaced(good, "<OpCode>11<", "<OpCode><"), ZEB_INVALID_SERVER_DATA},
        {"any other OpCode is taken", replaced(good, "<OpCode>11<", "<OpCode>-4<"), ZEB_SUCCESS},
        {"a Check of another Data", wrongCheck, ZEB_FAILED},
        // The digest has no key: anyone on the way could make these.
        {"a plain answer with a right Check", plainAnswer(kBody), ZEB_INVALID_SERVER_DATA},
        {"a plain answer of OpCode 1", plainAnswer(kBody, 1), ZEB_INVALID_SERVER_DATA},
        {"a plain Text beside an empty body",
         replaced(replaced(plainAnswer(kBody), "<Body>", ""), "</Body>", "<Body></Body>"), ZEB_INVALID_SERVER_DATA},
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

// Datagrams of other senders are discarded without ending the round: the
// wait goes on for the time left of it, however many come, and the
// sender's address length is 16 before every receive.
TEST(Exchange, StrayDatagramsDoNotShortenTheWait) {
    gFromLengths.clear();
    gUdpWaits.clear();
    SocketOverrides overrides({{"recvfrom", reinterpret_cast<ZebSocketProc>(&recordingRecvfrom)},
                               {"select", reinterpret_cast<ZebSocketProc>(&recordingUdpSelect)}});
    PeerReply reply = replyFromOtherPort("");  // an empty stray is not the server's end either
    for (int i = 0; i < 9; ++i) {
        reply.push_back(PeerAction{PeerAction::SendFromOtherPort, answerFor(kBody, "3.1.1.0", 99), 0});
        reply.push_back(PeerAction{PeerAction::Pause, "", 5});
    }
    reply.push_back(PeerAction{PeerAction::Pause, "", 100});
    reply.push_back(PeerAction{PeerAction::Send, answerFor(kBody), 0});
    ScriptedPeer peer(ScriptedPeer::Udp);
    peer.script(reply);
    ContextPtr ctx = makeContext(peer.port());
    ctx->protocolFlags = ZEB_PROTOCOL_UDP;
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->respData), kBody);
    ASSERT_GE(gUdpWaits.size(), 2u);
    EXPECT_EQ(gUdpWaits[0], 60000);
    for (size_t i = 1; i < gUdpWaits.size(); ++i) {
        EXPECT_GT(gUdpWaits[i], 50000) << "wait " << i << " is the first round's time left";
        EXPECT_LE(gUdpWaits[i], 60000);
    }
    EXPECT_EQ(gFromLengths, std::vector<int>(11, 16));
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
ssize_t failingSend(int, const void *, size_t, int) {
    errno = EPIPE;
    return -1;
}
// Takes one byte less than it is given, so that the rest never goes.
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
        {"send", reinterpret_cast<ZebSocketProc>(&failingSend), false, ZEB_STREAM_SEND_ERROR},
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

// ---- Answers that come late, slowly or across the top of the count ------

namespace {

// The licence count body of the answer to request seqNum.
std::string countBody(long long seqNum) {
    return "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>" + std::to_string(seqNum) +
           "</TotalCount></RespLicCount>";
}
std::string answerTo(long long seqNum) { return answerFor(countBody(seqNum), "3.1.1.0", seqNum); }

int skippedInTrace() {
    int skipped = 0;
    for (const auto &e : traceEntries()) skipped += e.rfind("Answer to an earlier request skipped:\n", 0) == 0;
    return skipped;
}

}  // namespace

// A request runs out of time and its answer comes later, ahead of the next
// request's: it is skipped (and traced), and each request gets its own
// answer, whether the late one comes in a piece of its own, in one piece
// with the right one, or split with it across pieces.
TEST(Exchange, ALateAnswerToAnEarlierRequestIsSkipped) {
    const std::string late = answerTo(3), own = answerTo(4);
    struct Case {
        const char *what;
        PeerReply reply;
        int skipped;
    } cases[] = {
        {"in two segments", replyInPieces({late, own}, 50), 1},
        {"in one segment", replyWith(late + own), 1},
        {"split across segments",
         replyInPieces({late.substr(0, 40), late.substr(40) + own.substr(0, 30), own.substr(30)}, 50), 1},
        {"two late answers in one segment", replyWith(answerTo(2) + late + own), 2},
        {"the late answer alone first", replyInPieces({late, own}, 300), 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        TraceToFile trace;
        ScriptedPeer peer;
        peer.script(replySilence());  // request 3 runs out of time
        peer.script(c.reply);         // request 4
        peer.script(replyWith(answerTo(5)));
        ContextPtr ctx = makeContext(peer.port());
        ctx->timeoutMinutes = 0;
        EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_SERVER_TIMEOUT);

        ctx->timeoutMinutes = 1;
        for (uint32_t seqNum : {4u, 5u}) {
            ctx->seqNum = seqNum;
            EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_SUCCESS) << seqNum;
            EXPECT_EQ(ctx->respSeqNum, seqNum);
            EXPECT_EQ(std::string(ctx->respData), countBody(seqNum));
        }
        EXPECT_EQ(peer.connections(), 1);
        closeContextSocket(ctx.get());
        EXPECT_EQ(skippedInTrace(), c.skipped);
    }
}

// A late answer that comes in many pieces halves the wait round by round;
// once it is skipped, the request's own answer is waited for as long as
// it would have been without it, and a slow server's answer still comes in
// time.
TEST(Exchange, ALateAnswerInManyPiecesLeavesTheOwnAnswerItsWait) {
    const std::string late = answerTo(3);
    std::vector<std::string> pieces;
    const size_t size = late.size() / 10 + 1;
    for (size_t at = 0; at < late.size(); at += size) pieces.push_back(late.substr(at, size));
    PeerReply reply = replyInPieces(pieces, 30);
    reply.push_back(PeerAction{PeerAction::Pause, "", 2500});
    reply.push_back(PeerAction{PeerAction::Send, answerTo(4), 0});
    ScopedTempDir dir;
    TraceToFile trace;
    ScriptedPeer peer;
    peer.script(replySilence());  // request 3 runs out of time
    peer.script(reply);           // request 4
    ContextPtr ctx = makeContext(peer.port());
    ctx->timeoutMinutes = 0;
    EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_SERVER_TIMEOUT);
    ctx->timeoutMinutes = 1;
    ctx->seqNum = 4;
    EXPECT_EQ(TKW_xchange_text(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->respData), countBody(4));
    closeContextSocket(ctx.get());
    EXPECT_EQ(skippedInTrace(), 1);
}

// Only complete answers with an earlier SeqNum are skipped; the waits stay
// those of the request's own answer. (What the peer sends is there before
// the request, and every wait is a poll.)
TEST(Exchange, OnlyAnEarlierAnswerIsSkipped) {
    struct Case {
        const char *what;
        std::string greeting;
        ResultCode expected;
    } cases[] = {
        {"a later SeqNum is refused", answerTo(5), ZEB_INVALID_SERVER_DATA},
        {"nothing but a late answer", answerTo(3), ZEB_SERVER_TIMEOUT},
        {"a late answer cut short", answerTo(3).substr(0, 100), ZEB_INVALID_SERVER_DATA},
        {"a late answer and the start of the own one", answerTo(3) + answerTo(4).substr(0, 60),
         ZEB_INVALID_SERVER_DATA},
        {"a late answer and the own one", answerTo(3) + answerTo(4), ZEB_SUCCESS},
    };
    for (auto &c : cases) {
        ScriptedPeer peer;
        peer.onAccept(replyWith(c.greeting));
        ContextPtr ctx = makeContext(peer.port());
        ctx->seqNum = 4;
        preConnect(ctx.get(), peer, c.greeting.size());
        EXPECT_EQ(exchangeOnce(ctx.get()), c.expected) << c.what;
    }
}

// The sequence number is an unsigned 32-bit count that wraps: answers at
// the top of the range are taken, and "earlier" is counted across the wrap.
TEST(Exchange, SequenceNumbersAtTheTopOfTheRange) {
    struct Case {
        uint32_t request;
        std::string reply;
        ResultCode expected;
    } cases[] = {
        {2147483647u, answerTo(2147483647LL), ZEB_SUCCESS},
        {2147483648u, answerTo(2147483648LL), ZEB_SUCCESS},
        {4294967295u, answerTo(4294967295LL), ZEB_SUCCESS},
        {0u, answerTo(4294967295LL) + answerTo(0), ZEB_SUCCESS},  // late across the wrap
        {1u, answerTo(4294967294LL) + answerTo(1), ZEB_SUCCESS},
        {4294967295u, answerTo(0), ZEB_INVALID_SERVER_DATA},      // ahead across the wrap
        {4294967295u, answerTo(2147483647LL), ZEB_INVALID_SERVER_DATA},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer;
        peer.script(replyWith(c.reply));
        ContextPtr ctx = makeContext(peer.port());
        ctx->seqNum = c.request;
        EXPECT_EQ(exchangeOnce(ctx.get()), c.expected) << c.request;
        PeerRequest r = peer.requests(1)[0];
        EXPECT_EQ(r.seqNum, static_cast<long long>(c.request));
        EXPECT_NE(r.raw.find("<SeqNum>" + std::to_string(c.request) + "</SeqNum>"), std::string::npos);
        if (c.expected == ZEB_SUCCESS) {
            EXPECT_EQ(std::string(ctx->respData), countBody(c.request));
        }
    }
}

// A licence answer of 10 KB in a dozen pieces a few tens of milliseconds
// apart: once part of it is there no wait is shorter than a second, so no
// piece finds a wait that has halved to nothing.
TEST_F(RecordedWaits, AnAnswerInManySlowPiecesIsCollectedWhole) {
    const std::string body =
        "<RespLicGen><ErrorCode>0</ErrorCode><License>" + std::string(10000, 'L') + "</License></RespLicGen>";
    const std::string answer = answerFor(body);
    ASSERT_LT(answer.size(), static_cast<size_t>(ZEB_MAX_MESSAGE));
    std::vector<std::string> pieces;
    const size_t size = answer.size() / 12 + 1;
    for (size_t at = 0; at < answer.size(); at += size) pieces.push_back(answer.substr(at, size));
    ASSERT_EQ(pieces.size(), 12u);
    ScriptedPeer peer;
    peer.script(replyInPieces(pieces, 40));
    ContextPtr ctx = makeContext(peer.port());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->respData), body);
    ASSERT_GE(gWaits.size(), 2u);
    EXPECT_EQ(gWaits[0], 60000);
    for (size_t i = 1; i < gWaits.size(); ++i) EXPECT_GE(gWaits[i], 1000) << "wait " << i;
}

// ---- Interrupted calls -------------------------------------------------

namespace {

int gConnects = 0, gSends = 0, gRecvs = 0;
std::vector<size_t> gSendLengths;

// A connect as a signal leaves it: the connection goes on in the background
// (started here on the socket made non-blocking for the call) and the call
// says EINTR.
int interruptedConnect(int socket, const struct sockaddr *address, socklen_t length) {
    ++gConnects;
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    auto system = reinterpret_cast<ZebSockConnectFn>(SocketOverrides::system("connect"));
    const int rc = system(socket, address, length);
    const int error = errno;
    ::fcntl(socket, F_SETFL, flags);
    errno = rc == 0 || error == EINPROGRESS ? EINTR : error;
    return -1;
}

// Interrupted before anything went, then a short send, then the rest.
ssize_t interruptedSend(int socket, const void *buffer, size_t length, int flags) {
    gSendLengths.push_back(length);
    if (++gSends == 1) {
        errno = EINTR;
        return -1;
    }
    auto system = reinterpret_cast<ZebSockSendFn>(SocketOverrides::system("send"));
    return system(socket, buffer, gSends == 2 ? length / 3 : length, flags);
}

ssize_t interruptedRecv(int socket, void *buffer, size_t length, int flags) {
    if (++gRecvs == 1) {
        errno = EINTR;
        return -1;
    }
    auto system = reinterpret_cast<ZebSockRecvFn>(SocketOverrides::system("recv"));
    return system(socket, buffer, length, flags);
}

ssize_t interruptedSendto(int socket, const void *buffer, size_t length, int flags, const struct sockaddr *to,
                          socklen_t toLength) {
    if (++gSends == 1) {
        errno = EINTR;
        return -1;
    }
    auto system = reinterpret_cast<ZebSockSendtoFn>(SocketOverrides::system("sendto"));
    return system(socket, buffer, length, flags, to, toLength);
}

ssize_t interruptedRecvfrom(int socket, void *buffer, size_t length, int flags, struct sockaddr *from,
                            socklen_t *fromLength) {
    if (++gRecvs == 1) {
        errno = EINTR;
        return -1;
    }
    auto system = reinterpret_cast<ZebSockRecvfromFn>(SocketOverrides::system("recvfrom"));
    return system(socket, buffer, length, flags, from, fromLength);
}

void resetInterruptions() {
    gConnects = gSends = gRecvs = 0;
    gSendLengths.clear();
}

}  // namespace

// A signal during the connect, the send and the receive (a caller whose
// handlers do not restart calls): each call is resumed, and a short send
// is followed by the rest.
TEST(Exchange, InterruptedCallsAreResumed) {
    resetInterruptions();
    SocketOverrides overrides({{"connect", reinterpret_cast<ZebSocketProc>(&interruptedConnect)},
                               {"send", reinterpret_cast<ZebSocketProc>(&interruptedSend)},
                               {"recv", reinterpret_cast<ZebSocketProc>(&interruptedRecv)}});
    ScriptedPeer peer;
    peer.setSessionKey(kTestKey);
    peer.script(replyWith(answerFor(kBody)));
    ContextPtr ctx = makeContext(peer.port());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(std::string(ctx->respData), kBody);
    EXPECT_EQ(gConnects, 1);
    EXPECT_EQ(gRecvs, 2);
    ASSERT_EQ(gSendLengths.size(), 3u);
    const size_t length = gSendLengths[0];
    EXPECT_EQ(gSendLengths[1], length);
    EXPECT_EQ(gSendLengths[2], length - length / 3);
    PeerRequest r = peer.requests(1)[0];
    EXPECT_EQ(r.raw.size(), length);
    EXPECT_TRUE(r.decoded);
    EXPECT_EQ(r.data, ctx->reqData);
}

// An interrupted connect is completed by its outcome: refused, or not
// answered within its wait.
TEST(Exchange, AnInterruptedConnectEndsAsTheConnectionDoes) {
    resetInterruptions();
    SocketOverrides overrides({{"connect", reinterpret_cast<ZebSocketProc>(&interruptedConnect)}});
    ContextPtr ctx = makeContext(freePort());
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_NO_SERVER);
    EXPECT_EQ(gConnects, 1);
}

TEST(Exchange, InterruptedDatagramCallsAreResumed) {
    resetInterruptions();
    SocketOverrides overrides({{"sendto", reinterpret_cast<ZebSocketProc>(&interruptedSendto)},
                               {"recvfrom", reinterpret_cast<ZebSocketProc>(&interruptedRecvfrom)}});
    ScriptedPeer peer(ScriptedPeer::Udp);
    peer.script(replyWith(answerFor(kBody)));
    ContextPtr ctx = makeContext(peer.port());
    ctx->protocolFlags = ZEB_PROTOCOL_UDP;
    EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_SUCCESS);
    EXPECT_EQ(gSends, 2);
    EXPECT_EQ(gRecvs, 2);
}

// ---- A connect that nobody answers ---------------------------------------

namespace {

// A loopback listener whose backlog is full: a further connect gets no
// answer until it gives up.
class FullBacklog {
public:
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Connect until one is left waiting: the queue is full then.
        for (int i = 0; i < 16; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p = {fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) {
                ::close(fd);
                full_ = true;
                break;
            }
            queued_.push_back(fd);
        }
        EXPECT_TRUE(full_);
    }
    ~FullBacklog() {
        for (int fd : queued_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> queued_;
};

// The send time-outs asked for, in milliseconds; a bound asked for is made
// short, so that the test need not wait for it.
std::vector<long> gSendTimeouts;
int shorteningSetsockopt(int socket, int level, int name, const void *value, socklen_t length) {
    auto system = reinterpret_cast<ZebSockSetsockoptFn>(SocketOverrides::system("setsockopt"));
    if (level != SOL_SOCKET || name != SO_SNDTIMEO || length != sizeof(struct timeval))
        return system(socket, level, name, value, length);
    struct timeval asked;
    std::memcpy(&asked, value, sizeof asked);
    gSendTimeouts.push_back(static_cast<long>(asked.tv_sec) * 1000 + asked.tv_usec / 1000);
    struct timeval shortened = {0, 200000};
    const bool bound = asked.tv_sec != 0 || asked.tv_usec != 0;
    return system(socket, level, name, bound ? &shortened : value, length);
}

}  // namespace

// The connect waits no longer than the exchange's first wait, and at least
// a few seconds; then the server counts as not there.
TEST(Exchange, AConnectNobodyAnswersIsBounded) {
    SocketOverrides overrides({{"setsockopt", reinterpret_cast<ZebSocketProc>(&shorteningSetsockopt)}});
    struct Case {
        int minutes;
        long connectMs;
    } cases[] = {{1, 60000}, {3, 180000}, {0, 5000}, {-2, 5000}};
    for (const auto &c : cases) {
        FullBacklog full;
        gSendTimeouts.clear();
        ContextPtr ctx = makeContext(full.port());
        ctx->timeoutMinutes = c.minutes;
        EXPECT_EQ(exchangeOnce(ctx.get()), ZEB_NO_SERVER) << c.minutes;
        // The bound is set for the connect and cleared after it.
        EXPECT_EQ(gSendTimeouts, (std::vector<long>{c.connectMs, 0})) << c.minutes;
    }

    // A connection made leaves the socket without a send time-out.
    ScriptedPeer peer;
    peer.script(replyWith(answerFor(kBody)));
    ContextPtr ctx = makeContext(peer.port());
    ASSERT_EQ(TKW_xchange_text(ctx.get()), ZEB_SUCCESS);
    struct timeval left = {1, 1};
    socklen_t length = sizeof left;
    ASSERT_EQ(::getsockopt(ctx->socketHandle, SOL_SOCKET, SO_SNDTIMEO, &left, &length), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 0);
    closeContextSocket(ctx.get());
}
