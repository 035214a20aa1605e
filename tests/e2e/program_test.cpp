// The zebserver program itself: its commands and their errors, connections
// spoken to without the library (the bound of a request, a request before
// the opening, the idle time-out, a thousand connections at once), and the
// graceful stop.
#include "e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "server/raw_client.h"

using namespace e2e;

namespace {

// A blocking loopback connection with a bounded wait for what it reads.
class Raw {
public:
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until "</Message>", the end of the stream or timeoutMs; closed
    // tells whether the server closed its side.
    std::string read(int timeoutMs, bool *closed = nullptr) {
        std::string got;
        if (closed) *closed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.find("</Message>") == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) break;
            char buffer[16384];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

class Program : public ServerTest {};

TEST_F(Program, UserCommandsTakeThePasswordOnlyFromInputOrEnvironment) {
    CommandResult r = zebserver({"user", "add", "bob", "--db", db()}, "", {"ZEB_PASSWORD=from-env"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = zebserver({"user", "add", "carol", "--db", db(), "--authn-type", "ldap"}, "from-stdin\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = zebserver({"user", "list", "--db", db()});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "alice\tbasic\nbob\tbasic\ncarol\tldap\n");
    EXPECT_EQ(r.out.find("from-"), std::string::npos);

    start();
    EXPECT_EQ(open(credentials("bob", "from-env")), ZEB_SUCCESS);
    EXPECT_EQ(open(credentials("carol", "from-stdin", "ldap")), ZEB_SUCCESS);
    close();

    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char *error;
    } errors[] = {
        {{"user", "add", "bob", "--db", db()}, "again\n", "exists already"},
        {{"user", "add", "dave", "--db", db()}, "", "no password"},
        {{"user", "add", "dave", "--db", db(), "--password", "x"}, "x\n", "--password"},
        {{"user", "remove", "nobody", "--db", db()}, "", "no user nobody"},
        {{"--bogus"}, "", "--bogus"},
        {{"user", "list", "--db", dir_.path() + "/missing/folder/z.db"}, "", "cannot open the store"},
        {{"user", "list", "--db", "postgresql://127.0.0.1:1/none?connect_timeout=2"}, "", "cannot open the store"},
        {{"--now", "2030-02-30", "--db", db()}, "", "--now"},
        {{"--fault", "sometimes", "--db", db()}, "", "fault"},
        {{"verify", "--db", db(), "ZL1.garbage"}, "", "not valid"},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.args.front() + " " + c.error);
        r = zebserver(c.args, c.input);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    r = zebserver({"user", "remove", "bob", "--db", db()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(zebserver({"user", "list", "--db", db()}).out, "alice\tbasic\ncarol\tldap\n");
}

TEST_F(Program, HelpListsEverySubcommandAndOption) {
    CommandResult r = zebserver({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char *word : {"--listen", "--db", "--threads", "--idle-timeout", "--seed", "--now", "--fault", "user",
                             "add", "list", "remove", "--authn-type", "verify", "LICENCE", "NAME"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST_F(Program, ConnectionsAreClosedUnansweredForTooLongOrUnauthenticatedRequests) {
    start();
    {
        Raw c(server_->port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(std::string(zebsrv::kMaxMessage, 'x')));
        bool closed = false;
        EXPECT_EQ(c.read(5000, &closed), "");
        EXPECT_TRUE(closed) << "15360 characters without a whole message";
    }
    {
        Raw c(server_->port());
        ASSERT_TRUE(c.send(rawclient::request(10, "", 1, "<ReqLicCount><TGroup>R0==</TGroup></ReqLicCount>",
                                              std::string(16, 'k'))));
        bool closed = false;
        EXPECT_EQ(c.read(5000, &closed), "");
        EXPECT_TRUE(closed) << "a request before the opening";
    }
    // The server goes on serving.
    EXPECT_EQ(open(), ZEB_SUCCESS);
    EXPECT_NE(log().find("closed: request too long"), std::string::npos) << log();
}

TEST_F(Program, AnIdleConnectionIsClosedAfterTheIdleTimeout) {
    start({"--idle-timeout", "1"});
    Raw c(server_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("<Message><Header>"));  // a part of a message keeps nothing alive
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(c.read(10000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(Program, AThousandConnectionsAreServedAtOnce) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100) GTEST_SKIP() << "too few descriptors for the test";
    start({"--threads", "4"});
    const int kConnections = 1000;
    std::vector<std::unique_ptr<Raw>> all;
    for (int i = 0; i < kConnections; ++i) {
        all.push_back(std::make_unique<Raw>(server_->port()));
        ASSERT_TRUE(all.back()->connected()) << i;
        ASSERT_TRUE(all.back()->send(rawclient::request(0, "", 0, rawclient::openBody(kUser, kPassword), "")));
    }
    std::vector<std::string> keys, ids;
    for (auto &c : all) {
        rawclient::Reply r = rawclient::reply(c->read(30000), "");
        ASSERT_TRUE(r.ok && r.checkOk);
        ASSERT_EQ(rawclient::between(r.data, "<ErrorCode>", "</ErrorCode>"), "0");
        keys.push_back(rawclient::key(kUser, kPassword, r.data));
        ids.push_back(r.sessionId);
    }
    // Every one of them still open: one request each.
    const std::string count = "<ReqLicCount><TGroup>" + zebsrv::base64Encode("G") + "</TGroup></ReqLicCount>";
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(all[static_cast<size_t>(i)]->send(rawclient::request(10, ids[static_cast<size_t>(i)], 1, count, keys[static_cast<size_t>(i)])));
    for (int i = 0; i < kConnections; ++i) {
        rawclient::Reply r = rawclient::reply(all[static_cast<size_t>(i)]->read(30000), keys[static_cast<size_t>(i)]);
        ASSERT_TRUE(r.ok && r.checkOk) << i;
        EXPECT_EQ(r.seq, 1);
    }
}

TEST_F(Program, StopsGracefullyFinishingTheAnswerInFlight) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start({"--fault", "pieces"});  // every answer takes two pauses of 50 ms
        Raw c(server_->port());
        ASSERT_TRUE(c.send(rawclient::request(0, "", 0, rawclient::openBody(kUser, kPassword), "")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(server_->pid(), signal);
        rawclient::Reply r = rawclient::reply(c.read(5000), "");
        EXPECT_TRUE(r.ok && r.checkOk) << "the answer in flight arrives whole";
        bool closed = false;
        c.read(5000, &closed);
        EXPECT_TRUE(closed);
        int status = server_->stop(SIGTERM, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(log().find("stopped"), std::string::npos);
    }
    // Nothing lost: the store opens and serves.
    start();
    EXPECT_EQ(open(), ZEB_SUCCESS);
}

}  // namespace
