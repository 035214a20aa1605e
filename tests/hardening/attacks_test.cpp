// zebserver under attack: a client that connects and sends nothing, one
// that sends 15 KB of garbage, one that opens properly and then sends a
// request under a wrong key, 2,000 connections at once, and a message sent
// one byte at a time. The server stays up, answers the library's session
// all along, closes each bad connection unanswered and stores nothing for
// it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "server/raw_client.h"
#include "store/store.h"
#include "support/loopback_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

using Connection = zebtest::LoopbackConnection;

const std::string kAttackCustomer = "attacker-customer";

std::string authCodeBody() {
    using zebsrv::base64Encode;
    return "<ReqAuthCode><TmplGroup name=\"" + base64Encode("G") + "\"><Tmpl name=\"" + base64Encode("T") +
           "\"></Tmpl></TmplGroup><Activation StartDate=\"" + base64Encode("6/1/2030") + "\" Duration=\"" +
           base64Encode("30") + "\" Count=\"" + base64Encode("1") + "\"></Activation><LogComment></LogComment>"
           "<ProtectionType>" + base64Encode("0") + "</ProtectionType><CusRef>" + base64Encode(kAttackCustomer) +
           "</CusRef></ReqAuthCode>";
}

class Attacks : public e2e::ServerTest {
protected:
    // The library's own session works: open, a query, close.
    void libraryStillServed(const char *during) {
        SCOPED_TRACE(during);
        ASSERT_EQ(open(), ZEB_SUCCESS) << log();
        int32_t total = -1, inGroup = -1;
        EXPECT_EQ(KVDOzebGetLicenseCount(session_, "Group1", 6, &total, &inGroup, 0), ZEB_SUCCESS);
        EXPECT_EQ(total, 0);
        close();
    }

    // Nothing was stored for the attacker (read with the server stopped).
    int64_t attackerAuthorizations() {
        std::string error;
        std::unique_ptr<zebsrv::Store> store = zebsrv::openSqliteStore(db(), &error);
        EXPECT_TRUE(store) << error;
        if (!store) return -1;
        std::vector<std::string> codes;
        int64_t total = -1;
        EXPECT_TRUE(store->listAuthorizations(kAttackCustomer, 0, 20, &codes, &total).ok());
        return total;
    }
};

TEST_F(Attacks, BadClientsAreClosedWhileTheOthersAreServed) {
    start({"--idle-timeout", "2", "--threads", "4", "--now", "2030-06-15"});
    const int port = server_->port();

    // Connects and sends nothing: closed by the idle time-out.
    Connection silent(port);
    ASSERT_TRUE(silent.connected());
    libraryStillServed("a silent connection open");

    // 15 KB of garbage, with and without an end tag: closed unanswered.
    std::mt19937 random(13);
    for (bool endTag : {false, true}) {
        Connection garbage(port);
        ASSERT_TRUE(garbage.connected());
        std::string bytes(15 * 1024, '\0');
        for (char &c : bytes) c = static_cast<char>(random());
        if (endTag) bytes += "</Message>";
        garbage.send(bytes);
        bool closed = false;
        EXPECT_EQ(garbage.read(5000, &closed), "") << "garbage answered";
        EXPECT_TRUE(closed) << (endTag ? "garbage with an end tag" : "garbage");
    }
    libraryStillServed("after garbage");

    // A proper opening, then a request under a wrong key: closed unanswered.
    {
        Connection c(port);
        ASSERT_TRUE(c.send(rawclient::request(0, "", 0, rawclient::openBody(e2e::kUser, e2e::kPassword), "")));
        bool closed = false;
        rawclient::Reply r = rawclient::reply(c.read(5000, &closed), "");
        ASSERT_TRUE(r.ok && r.checkOk);
        const std::string wrongKey(16, 'w');
        ASSERT_TRUE(c.send(rawclient::request(4, r.sessionId, 1, authCodeBody(), wrongKey)));
        EXPECT_EQ(c.read(5000, &closed), "");
        EXPECT_TRUE(closed) << "a request under a wrong key";
    }
    libraryStillServed("after a wrong key");

    // A whole opening, one byte at a time, while the library is served: it
    // is answered, as any slow but proper client.
    std::string slowAnswer;
    std::thread slow([&] {
        Connection c(port);
        const std::string opening = rawclient::request(0, "", 0, rawclient::openBody(e2e::kUser, e2e::kPassword), "");
        for (char byte : opening) {
            if (!c.send(std::string(1, byte))) return;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        bool closed = false;
        slowAnswer = c.read(5000, &closed);
    });
    for (int i = 0; i < 3; ++i) libraryStillServed("while a message comes one byte at a time");
    slow.join();
    rawclient::Reply r = rawclient::reply(slowAnswer, "");
    EXPECT_TRUE(r.ok && r.checkOk) << slowAnswer;

    // The silent one is gone by now.
    bool closed = false;
    EXPECT_EQ(silent.read(5000, &closed), "");
    EXPECT_TRUE(closed) << "the silent connection";

    stopServer();
    EXPECT_EQ(attackerAuthorizations(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("closed"), std::string::npos) << text;
}

// A message trickled one byte at a time, slower than a whole message may
// take: each byte does not keep the connection alive, the idle time-out
// counts from the last whole message, and the connection is closed long
// before the message is complete.
TEST_F(Attacks, MessageTrickledPastTheIdleTimeoutIsClosed) {
    start({"--idle-timeout", "1", "--now", "2030-06-15"});
    Connection c(server_->port());
    ASSERT_TRUE(c.connected());
    const std::string opening = rawclient::request(0, "", 0, rawclient::openBody(e2e::kUser, e2e::kPassword), "");
    // One byte about every 100 ms: the whole opening would take tens of
    // seconds, the time-out is one.
    size_t sent = 0;
    bool closed = false;
    for (char byte : opening) {
        if (!c.send(std::string(1, byte))) break;
        ++sent;
        EXPECT_EQ(c.read(100, &closed), "") << "answered before the message was whole";
        if (closed) break;
    }
    EXPECT_TRUE(closed || sent < opening.size()) << "never closed";
    EXPECT_LT(sent, opening.size() / 2) << "the trickle kept the connection alive";
    libraryStillServed("after a trickled message");
    stopServer();
    EXPECT_NE(log().find("closed: idle"), std::string::npos) << log();
}

TEST_F(Attacks, TwoThousandConnectionsAtOnce) {
    constexpr int kConnections = 2000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kConnections + 200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kConnections + 500);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < kConnections + 200) GTEST_SKIP() << "too few descriptors for the test";
    // The server, a child process, inherits the raised limit.
    start({"--threads", "4", "--idle-timeout", "30"});
    std::vector<std::unique_ptr<Connection>> all;
    for (int i = 0; i < kConnections; ++i) {
        all.push_back(std::make_unique<Connection>(server_->port()));
        ASSERT_TRUE(all.back()->connected()) << i;
        if (i % 2 == 0) all.back()->send("<Message><Header>");  // half of them begin a message
    }
    auto began = Clock::now();
    libraryStillServed("with 2,000 connections open");
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
    // Some of them proper: answered in spite of the others.
    for (int i = 1; i < kConnections; i += 400) {
        Connection &c = *all[static_cast<size_t>(i)];
        ASSERT_TRUE(c.send(rawclient::request(0, "", 0, rawclient::openBody(e2e::kUser, e2e::kPassword), "")));
        bool closed = false;
        rawclient::Reply r = rawclient::reply(c.read(10000, &closed), "");
        EXPECT_TRUE(r.ok && r.checkOk) << i;
    }
    all.clear();
    libraryStillServed("after the connections went");
}

}  // namespace
