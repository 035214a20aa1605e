// Load on the reference server: 200 client processes at once, each with a
// session of its own, each running 200 mixed operations (authorizations,
// licence generations, lists and the three queries). No call may fail, and
// afterwards the server's counts (the authorizations listed per customer,
// the licences counted per group, the activations per code) equal what
// the clients received. Once on SQLite with one server, once on PostgreSQL
// with two servers sharing the database. Bounded: every client has a
// deadline and the test kills what outlives it.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/child_process.h"
#include "support/pg_cluster.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
// A failed operation is reported through the exit code as its index plus one, so 200 operations
// take the codes 1 to 200 and leave 249 to 251 for failures outside the loop. With a larger count,
// runClient would fold the numbers above 200 into 249.
constexpr int kOperations = 200;
constexpr int kDeadlineSeconds = 300;

// What one client received, as it reports it.
struct Received {
    // These three counts start at 0 and stay there when a client sends no report, so the
    // comparison with the server's counts still has something to fail on.
    int authorizations = 0;
    int licences = 0;      // all of them in its group
    int generations = 0;   // on its first code
    // The first code received; the generations and the code queries of a client go to this one,
    // the later codes are only counted.
    std::string firstCode;
};

// A client finds its server through the working directory: runClient and countsMatch change into
// this folder before they open a session. There is one folder per server, because the servers'
// ports differ.
std::string folderFor(const ScopedTempDir &dir, const std::string &name, int port) {
    std::string folder = dir.path() + "/" + name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    dir.writeFile(name + "/zebconfig.xml", "<configuration version=\"1\"><port>" + std::to_string(port) +
                                               "</port><timeout>2</timeout><trace>0</trace></configuration>");
    return folder;
}

// Group and customer names carry the client number, so no two clients share them. This is what
// lets a client predict the exact per-group and per-customer counts while the others are writing
// to the same database.
std::string groupOf(int k) { return "L" + std::to_string(k); }
std::string customerOf(int k) { return "load-" + std::to_string(k); }

ResultCode authorizeOne(SessionHandle h, int k, std::string *code) {
    Group group(groupOf(k));
    LicenseAttributes &t = group.add("Seat");
    setInt(t, ATTR_LOCK_MODE, 1);
    setInt(t, ATTR_NUM_OF_KEYS, 1);
    ActivationInfo activation = terms(1, 6, 2030, 30, 1000);
    CustomerReference ref = customer(customerOf(k));
    // The zeroed buffer makes the code an empty string when the call writes nothing. The length
    // goes in as the capacity, 129; the code is handed back whatever the result, so the caller has
    // to look at the result as well.
    char buffer[129] = {};
    int32_t length = sizeof buffer;
    ResultCode rc = KVDOzebRequestAuthorization(h, 0, group.g.get(), group.g->size, &activation,
                                                sizeof activation, 0, "load", 4, buffer, &length, &ref);
    *code = buffer;
    return rc;
}

// One client: every call must succeed and agree with what it received
// before. Writes its report to fd; the exit code is 0 or the number of the
// operation that went wrong (+1).
int runClient(int k, const std::string &folder, int fd) {
    if (::chdir(folder.c_str()) != 0) return 250;
    const UserCredentials who = credentials();
    SessionHandle h = 0;
    if (KVDOzebOpenSession("127.0.0.1", 9, &who, "en-US", 5, &h, 0) != ZEB_SUCCESS) return 251;
    Received got;
    const CustomerReference ref = customer(customerOf(k));
    const std::string group = groupOf(k);
    int failedAt = 0;
    // The loop ends at the first failure. What follows would compare against counts that are
    // already off, and the exit code can name one operation only.
    for (int i = 0; i < kOperations && failedAt == 0; ++i) {
        bool ok = true;
        // Operation 0 is an authorization, so firstCode is set before the other cases use it.
        // After that the five kinds take turns, 40 of each in 200 operations.
        switch (i == 0 ? 0 : i % 5) {
        case 0: {
            std::string code;
            ok = authorizeOne(h, k, &code) == ZEB_SUCCESS && !code.empty();
            if (ok) {
                ++got.authorizations;
                if (got.firstCode.empty()) got.firstCode = code;
            }
            break;
        }
        case 1: {
            LockInfo locks = lockInfo({{0x5, 0x1a2b3c4d}});
            std::vector<GeneratedLicense> licences(40);
            // The count goes in as the room in the vector and comes back as the number of licences
            // made. One is expected, since authorizeOne puts a single entry, "Seat", in the group.
            int32_t count = 40;
            ok = KVDOzebRequestLicenseGeneration(h, got.firstCode.c_str(), static_cast<int32_t>(got.firstCode.size()),
                                                 0, &locks, sizeof locks, nullptr, 0, licences.data(), &count,
                                                 nullptr) == ZEB_SUCCESS &&
                 count == 1 && licences[0].license[0] != '\0';
            if (ok) {
                got.licences += count;
                ++got.generations;
            }
            break;
        }
        case 2: {
            AuthorizationList list{};
            // The total goes in as 20 and is overwritten with the customer's count. It must not
            // stop at 20: after the authorization at operation 195 the query at operation 197
            // expects 40.
            int32_t total = 20;
            ok = KVDOzebGetAuthorizationList(h, ref.data, ref.length, &list, 0, &total, 0) == ZEB_SUCCESS &&
                 total == got.authorizations;
            break;
        }
        case 3: {
            // Only the count of the client's own group is compared; the total moves while other
            // clients generate. Both start at -1, so an output the call left untouched cannot pass
            // for a count of 0.
            int32_t total = -1, inGroup = -1;
            ok = KVDOzebGetLicenseCount(h, group.c_str(), static_cast<int32_t>(group.size()), &total, &inGroup, 0) ==
                     ZEB_SUCCESS &&
                 inGroup == got.licences;
            break;
        }
        case 4: {
            int32_t activations = -1;
            ok = KVDOzebRequestActivationCount(h, got.firstCode.c_str(), static_cast<int32_t>(got.firstCode.size()),
                                               &activations, 0) == ZEB_SUCCESS &&
                 activations == got.generations;
            // The lock selector is asked for at operations 4, 29, 54 and so on up to 179, which
            // makes 8 of the 40 turns of this case.
            if (ok && i % 25 == 4) {
                LockSelectorInfo selector{};
                selector.size = ZEB_LOCK_SELECTOR_SIZE;
                int32_t size = ZEB_LOCK_SELECTOR_SIZE;
                ok = KVDOzebRequestLockSelector(h, got.firstCode.c_str(), static_cast<int32_t>(got.firstCode.size()),
                                                0, &selector, &size, 0) == ZEB_SUCCESS;
            }
            break;
        }
        }
        if (!ok) failedAt = i + 1;
    }
    // A failed close is reported only when the operations went well, so it does not hide the
    // number of the one that failed first. It becomes 201, which the return below turns into 249.
    if (KVDOzebCloseSession(h) != ZEB_SUCCESS && failedAt == 0) failedAt = kOperations + 1;
    char line[256];
    // The report is written after a failure too, with the counts reached so far. It is one short
    // line that fits in the pipe, so a client can finish and exit while the parent is still
    // waiting for an earlier one.
    int n = std::snprintf(line, sizeof line, "%d %d %d %s\n", got.authorizations, got.licences, got.generations,
                          got.firstCode.c_str());
    if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
    return failedAt > 200 ? 249 : failedAt;
}

// Starts the clients (client k in folders[k % folders.size()]) and collects
// their reports; a client still running at the deadline is killed.
std::vector<Received> runClients(const std::vector<std::string> &folders) {
    struct Child {
        std::unique_ptr<zebtest::ChildProcess> process;  // killed and reaped should this go first
        int fd;
        std::string report;
    };
    std::vector<Child> children;
    for (int k = 0; k < kClients; ++k) {
        int out[2];
        if (::pipe(out) != 0) break;
        // The child drops the read end, and the parent closes its write end before it forks the
        // next client. The client then holds the last write end, and its exit shows up as end of
        // file in the loop below.
        auto process = std::make_unique<zebtest::ChildProcess>([&] {
            ::close(out[0]);
            return runClient(k, folders[static_cast<size_t>(k) % folders.size()], out[1]);
        });
        ::close(out[1]);
        if (!process->started()) {
            ::close(out[0]);
            break;
        }
        children.push_back({std::move(process), out[0], ""});
    }
    // This check does not return, so the clients already started are still collected and reaped
    // when a pipe or a fork failed.
    EXPECT_EQ(children.size(), static_cast<size_t>(kClients));
    // One deadline serves the whole group and is set once the last client has started. The clients
    // run side by side, so reading them in order adds no waiting time of its own.
    const auto deadline = Clock::now() + std::chrono::seconds(kDeadlineSeconds);
    std::vector<Received> received(children.size());
    for (size_t k = 0; k < children.size(); ++k) {
        Child &c = children[k];
        char buffer[512];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p = {c.fd, POLLIN, 0};
            // The time left is worked out anew for each poll, so output that arrives in pieces
            // cannot stretch the deadline. A poll that fails is treated like one that timed out,
            // and the client is killed before the wait below.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                c.process->kill(SIGKILL);
                ADD_FAILURE() << "client " << k << " outlived the deadline";
                break;
            }
            ssize_t n = ::read(c.fd, buffer, sizeof buffer);
            if (n <= 0) break;
            c.report.append(buffer, static_cast<size_t>(n));
        }
        ::close(c.fd);
        const zebtest::ChildExit end = c.process->wait();
        EXPECT_TRUE(end.exited && end.code == 0)
            << "client " << k << ": exit " << end.code << " (operation " << end.code << " failed), signal "
            << end.signal;
        char code[64] = {};
        Received &r = received[k];
        // A client without a code writes an empty last field, so only three values are read: its
        // counts are kept and firstCode stays empty. The width 63 leaves room for the terminator
        // in code.
        if (std::sscanf(c.report.c_str(), "%d %d %d %63s", &r.authorizations, &r.licences, &r.generations, code) == 4)
            r.firstCode = code;
    }
    return received;
}

// The server's counts, read through one session, against the reports.
void countsMatch(const std::string &folder, const std::vector<Received> &received) {
    // The working directory belongs to the whole process, so it is put back right after the
    // session is opened and before the result is asserted; a failed open then leaves the test
    // where it was.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    const UserCredentials who = credentials();
    SessionHandle h = 0;
    ResultCode rc = KVDOzebOpenSession("127.0.0.1", 9, &who, "en-US", 5, &h, 0);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(rc, ZEB_SUCCESS);
    int authorizations = 0, licences = 0;
    for (size_t k = 0; k < received.size(); ++k) {
        const Received &r = received[k];
        authorizations += r.authorizations;
        licences += r.licences;
        const CustomerReference ref = customer(customerOf(static_cast<int>(k)));
        AuthorizationList list{};
        int32_t total = 20;
        EXPECT_EQ(KVDOzebGetAuthorizationList(h, ref.data, ref.length, &list, 0, &total, 0), ZEB_SUCCESS);
        EXPECT_EQ(total, r.authorizations) << "client " << k;
        const std::string group = groupOf(static_cast<int>(k));
        int32_t all = -1, inGroup = -1;
        EXPECT_EQ(KVDOzebGetLicenseCount(h, group.c_str(), static_cast<int32_t>(group.size()), &all, &inGroup, 0),
                  ZEB_SUCCESS);
        EXPECT_EQ(inGroup, r.licences) << "client " << k;
        int32_t activations = -1;
        EXPECT_EQ(KVDOzebRequestActivationCount(h, r.firstCode.c_str(), static_cast<int32_t>(r.firstCode.size()),
                                                &activations, 0),
                  ZEB_SUCCESS);
        EXPECT_EQ(activations, r.generations) << "client " << k;
    }
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
    // Each client made one authorization every fifth operation and as many
    // generations.
    EXPECT_EQ(authorizations, kClients * (1 + (kOperations - 1) / 5));
    // Generations run at operations 1, 6, 11 up to 196: (199 + 4) / 5 = 40 per client. The
    // authorizations come to 1 + 199 / 5 = 40 as well, so each sum is 200 * 40 = 8000.
    EXPECT_EQ(licences, kClients * ((kOperations - 1 + 4) / 5));
    std::printf("%d clients, %d operations each: %d authorizations and %d licences, all counted\n", kClients,
                kOperations, authorizations, licences);
}

// The parent holds a pipe for each of the 200 clients. The tests call this before they start the
// servers, because child processes inherit the limit in force when they are created.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
        // The soft limit may go no higher than the hard one without privileges, so a lower hard
        // limit is taken as it is.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class Load : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto &server : servers_) {
            if (server->started()) {
                EXPECT_EQ(server->stop(), 0) << "a clean stop";
            }
        }
    }
    void startServers(const std::string &store, int count) {
        // The user is added to the store before the first server starts on it.
        CommandResult r = runCommand(ZEBSERVER_PATH, {"user", "add", kUser, "--db", store}, dir_.path(),
                                     std::string(kPassword) + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (int i = 0; i < count; ++i) {
            const std::string name = "server" + std::to_string(i);
            servers_.push_back(std::make_unique<ZebServerProcess>(
                ZEBSERVER_PATH, std::vector<std::string>{"--db", store, "--threads", "4", "--now", "2030-06-15"},
                dir_.path(), dir_.path() + "/" + name + ".log"));
            ASSERT_TRUE(servers_.back()->started()) << dir_.readFile(name + ".log");
            // The port is known once the server has started, so its folder is written last. The
            // folders keep the order of the servers, and runClients deals the clients out by that
            // index.
            folders_.push_back(folderFor(dir_, name, servers_.back()->port()));
        }
    }
    // Declared first and so destroyed last: the servers that keep their logs in this directory are
    // gone before it is.
    ScopedTempDir dir_;
    std::vector<std::unique_ptr<ZebServerProcess>> servers_;
    std::vector<std::string> folders_;
};

TEST_F(Load, TwoHundredClientsOnSqlite) {
    raiseDescriptorLimit();
    // An ASSERT inside startServers only leaves that helper; this wrapper stops the test as well,
    // so no clients are started without a server.
    ASSERT_NO_FATAL_FAILURE(startServers(dir_.path() + "/load.db", 1));
    auto began = Clock::now();
    std::vector<Received> received = runClients(folders_);
    std::printf("SQLite, one server: %.1f s\n", std::chrono::duration<double>(Clock::now() - began).count());
    countsMatch(folders_[0], received);
}

TEST_F(Load, TwoHundredClientsOnPostgresWithTwoServers) {
    raiseDescriptorLimit();
    ZEB_PG_DATABASE(uri);
    ASSERT_NO_FATAL_FAILURE(startServers(uri, 2));
    auto began = Clock::now();
    std::vector<Received> received = runClients(folders_);
    std::printf("PostgreSQL, two servers: %.1f s\n", std::chrono::duration<double>(Clock::now() - began).count());
    // Clients with an even number used the first server, those with an odd number the second, 100
    // each. Reading the counts of all 200 through the second one shows that it sees what was
    // written through the first.
    countsMatch(folders_[1], received);
}

}  // namespace
