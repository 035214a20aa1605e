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
#include <map>

#include "ops/context.h"
#include "server/raw_client.h"
#include "support/loopback_connection.h"

using namespace e2e;

namespace {

using Raw = zebtest::LoopbackConnection;

// Raw connections to the server, each with an accepted opening.
struct OpenConnections {
    std::vector<std::unique_ptr<Raw>> all;
    std::vector<std::string> keys, ids;  // each one's session key and identifier
};

class Program : public ServerTest {
protected:
    // Connects n clients and sends every opening before reading any answer.
    void openMany(int n, OpenConnections *out) {
        for (int i = 0; i < n; ++i) {
            out->all.push_back(std::make_unique<Raw>(server_->port()));
            ASSERT_TRUE(out->all.back()->connected()) << i;
            ASSERT_TRUE(out->all.back()->send(rawclient::request(0, "", 0, rawclient::openBody(kUser, kPassword), "")));
        }
        for (auto &c : out->all) {
            rawclient::Reply r = rawclient::reply(c->read(30000), "");
            ASSERT_TRUE(r.ok && r.checkOk);
            ASSERT_EQ(rawclient::between(r.data, "<ErrorCode>", "</ErrorCode>"), "0");
            out->keys.push_back(rawclient::key(kUser, kPassword, r.data));
            out->ids.push_back(r.sessionId);
        }
    }

    // Sends a licence count numbered seq on every connection before reading
    // any answer; each answer must check under its key and carry seq.
    void countOnEach(const OpenConnections &open, int seq) {
        const std::string count = "<ReqLicCount><TGroup>" + zebsrv::base64Encode("G") + "</TGroup></ReqLicCount>";
        for (size_t i = 0; i < open.all.size(); ++i)
            ASSERT_TRUE(open.all[i]->send(rawclient::request(10, open.ids[i], seq, count, open.keys[i]))) << i;
        for (size_t i = 0; i < open.all.size(); ++i) {
            rawclient::Reply r = rawclient::reply(open.all[i]->read(30000), open.keys[i]);
            ASSERT_TRUE(r.ok && r.checkOk) << i;
            EXPECT_EQ(r.seq, seq) << i;
        }
    }
};

TEST_F(Program, UserCommandsTakeThePasswordOnlyFromInputOrEnvironment) {
    CommandResult r = zebserver({"user", "add", "bob", "--db", db()}, "", {"ZEB_PASSWORD=from-env"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = zebserver({"user", "add", "carol", "--db", db(), "--authn-type", "ldap"}, "from-stdin\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = zebserver({"user", "list", "--db", db()});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "alice\tbasic\nbob\tbasic\ncarol\tldap\n");
    EXPECT_EQ(r.out.find("from-"), std::string::npos);
    EXPECT_EQ(zebserver({"user", "list"}).out, r.out) << "without --db: zebserver.db in the current folder";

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
        {{"user", "list", "--db", dir_.path() + "/missing/folder/z.db"}, "", "no store at"},
        // Only serving and user add make a store: a mistyped path is refused.
        {{"user", "list", "--db", dir_.path() + "/typo.db"}, "", "no store at"},
        {{"user", "remove", "bob", "--db", dir_.path() + "/typo.db"}, "", "no store at"},
        {{"verify", "--db", dir_.path() + "/typo.db", "ZL1.garbage"}, "", "no store at"},
        {{"user", "add", "dave", "--db", dir_.path() + "/missing/folder/z.db"}, "pw\n", "cannot open the store"},
        {{"user", "list", "--db", "postgresql://127.0.0.1:1/none?connect_timeout=2"}, "", "cannot open the store"},
        {{"--now", "2030-02-30", "--db", db()}, "", "--now"},
        {{"--fault", "sometimes", "--db", db()}, "", "fault"},
        // A seed that would wrap into another one (the wrong fault ends a
        // server that took it).
        {{"--seed", "-1", "--fault", "sometimes", "--db", db()}, "", "--seed"},
        {{"--seed", "18446744073709551616", "--fault", "sometimes", "--db", db()}, "", "--seed"},
        {{"verify", "--db", db(), "ZL1.garbage"}, "", "not valid"},
        // Serving: an unreachable store, a port another server holds.
        {{"--listen", "127.0.0.1:0", "--db", "postgresql://127.0.0.1:1/none?connect_timeout=2"}, "",
         "cannot open the store"},
        {{"--listen", "127.0.0.1:" + std::to_string(server_->port()), "--db", db()}, "", "cannot listen"},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.args.front() + " " + c.error);
        r = zebserver(c.args, c.input);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    EXPECT_FALSE(dir_.exists("typo.db")) << "no store is made by listing, removing or verifying";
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

// The log names sessions, users and operations, never the opening's
// secrets: the password, P, either salt, either proof or the session key.
TEST_F(Program, TheLogHoldsNoPasswordSaltProofOrKey) {
    start();
    const std::string body = rawclient::openBody(kUser, kPassword);
    Raw c(server_->port());
    ASSERT_TRUE(c.send(rawclient::request(0, "", 0, body, "")));
    rawclient::Reply r = rawclient::reply(c.read(30000), "");
    ASSERT_TRUE(r.ok && r.checkOk);
    ASSERT_EQ(rawclient::between(r.data, "<ErrorCode>", "</ErrorCode>"), "0");
    const std::string key = rawclient::key(kUser, kPassword, r.data);
    const std::string count = "<ReqLicCount><TGroup>" + zebsrv::base64Encode("G") + "</TGroup></ReqLicCount>";
    ASSERT_TRUE(c.send(rawclient::request(10, r.sessionId, 1, count, key)));
    ASSERT_TRUE(rawclient::reply(c.read(30000), key).checkOk);
    // A refused opening too: its proof is of another password.
    const std::string wrong = rawclient::openBody(kUser, "not-the-password");
    Raw refused(server_->port());
    ASSERT_TRUE(refused.send(rawclient::request(0, "", 0, wrong, "")));
    EXPECT_EQ(rawclient::between(rawclient::reply(refused.read(30000), "").data, "<ErrorCode>", "</ErrorCode>"),
              std::to_string(zebsrv::kAuthenticationFailed));
    ASSERT_EQ(server_->stop(), 0);
    server_.reset();

    const std::string text = log();
    ASSERT_NE(text.find("op=licence-count result=0"), std::string::npos) << text;
    ASSERT_NE(text.find("result=" + std::to_string(zebsrv::kAuthenticationFailed)), std::string::npos) << text;
    std::string keyHex;
    for (unsigned char b : key) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
    const std::pair<const char *, std::string> secrets[] = {
        {"password", kPassword},
        {"P", zebsrv::passwordDigest(kPassword)},
        {"client salt", rawclient::kSalt1},
        {"client proof", rawclient::between(body, "<Hash>", "</Hash>")},
        {"refused proof", rawclient::between(wrong, "<Hash>", "</Hash>")},
        {"server salt", rawclient::between(r.data, "<Salt2>", "</Salt2>")},
        {"server proof", rawclient::between(r.data, "<Hash>", "</Hash>")},
        {"session key (base64)", zebsrv::base64Encode(key)},
        {"session key (hex)", keyHex},
    };
    for (const auto &[what, secret] : secrets) {
        ASSERT_GE(secret.size(), 7u) << what;
        EXPECT_EQ(text.find(secret), std::string::npos) << what << " in the log:\n" << text;
    }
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
    OpenConnections open;
    ASSERT_NO_FATAL_FAILURE(openMany(kConnections, &open));
    // Every one of them still open: one request each.
    countOnEach(open, 1);
}

// Many sessions on eight threads log at once: every line of the log is one
// whole line, and at a graceful stop none is missing.
TEST_F(Program, EveryLogLineIsWholeAndNoneIsLostAtAStop) {
    start({"--threads", "8"});
    const int kConnections = 100, kRounds = 5;
    OpenConnections open;
    ASSERT_NO_FATAL_FAILURE(openMany(kConnections, &open));
    for (int round = 1; round <= kRounds; ++round) ASSERT_NO_FATAL_FAILURE(countOnEach(open, round));
    open.all.clear();
    int status = server_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    server_.reset();

    const std::string text = log();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::map<std::string, int> requests;  // session id: its requests logged
    int lines = 0;
    std::string last;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lines;
        last = line;
        // A whole line: its time stamp, one space, then no second stamp.
        ASSERT_GE(line.size(), 21u) << line;
        EXPECT_EQ(line[4], '-') << line;
        EXPECT_EQ(line[10], 'T') << line;
        EXPECT_EQ(line.substr(19, 2), "Z ") << line;
        EXPECT_EQ(line.find("Z ", 21), std::string::npos) << line;
        const size_t session = line.find("session=");
        if (session != std::string::npos && line.find(" op=") != std::string::npos)
            ++requests[line.substr(session + 8, line.find(' ', session) - session - 8)];
    }
    EXPECT_EQ(last.substr(21), "stopped");
    EXPECT_EQ(requests.size(), static_cast<size_t>(kConnections));
    for (const std::string &id : open.ids) EXPECT_EQ(requests[id], 1 + kRounds) << id;
    EXPECT_GE(lines, kConnections * (1 + kRounds));
}

TEST_F(Program, StopsGracefullyFinishingTheAnswerInFlight) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start({"--fault", "pieces"});  // every answer takes two pauses of 50 ms
        auto openings = [this] {
            const std::string text = log();
            size_t n = 0;
            for (size_t at = 0; (at = text.find("op=open", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        const size_t before = openings();
        Raw c(server_->port());
        ASSERT_TRUE(c.send(rawclient::request(0, "", 0, rawclient::openBody(kUser, kPassword), "")));
        // Once the opening is logged its answer is on its way (in pieces).
        for (int i = 0; i < 2500 && openings() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(server_->pid(), signal);
        rawclient::Reply r = rawclient::reply(c.read(5000), "");
        EXPECT_TRUE(r.ok && r.checkOk) << "the answer in flight arrives whole";
        bool closed = false;
        c.read(5000, &closed);
        EXPECT_TRUE(closed);
        int status = server_->stop(0, 10000);  // no second signal: it ends by itself
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(log().find("stopped"), std::string::npos);
    }
    // Nothing lost: the store opens and serves.
    start();
    EXPECT_EQ(open(), ZEB_SUCCESS);
}

}  // namespace
