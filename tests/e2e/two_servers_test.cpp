// Two zebserver processes on one PostgreSQL database: what one server
// stores, the other serves, and concurrent generations spread over both
// never exceed an authorization's activation count. Each client is a
// process of its own (the library keeps one session per process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dwipapi32w.h"
#include "support/pg_cluster.h"
#include "support/tempdir.h"

extern char **environ;

namespace {

const char *const kUser = "alice";
const char *const kPassword = "two-servers pw";

// Runs zebserver with args; stdin gets `input`, the environment gains
// `extraEnv`. Returns its exit status (-1 when it did not exit).
int runZebserver(const std::vector<std::string> &args, const std::string &input,
                 const std::vector<std::string> &extraEnv = {}) {
    std::vector<std::string> argv{ZEBSERVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char *> cenv;
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc == 0 && !input.empty() &&
        write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "writing to zebserver's input failed";
    close(in[1]);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One serving zebserver on an ephemeral loopback port, stopped (SIGTERM,
// then SIGKILL after ten seconds) when it goes out of scope. Its log goes to
// logPath.
class Server {
public:
    Server(const std::string &db, const std::string &logPath) {
        std::vector<std::string> argv{ZEBSERVER_PATH, "--listen", "127.0.0.1:0", "--db", db,
                                      "--threads", "4"};
        std::vector<char *> cargv;
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
        if (pid_ > 0) port_ = readPort();
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (out_ >= 0) close(out_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }

private:
    // The "port N" line, waited for at most ten seconds.
    int readPort() {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t nl = text.find('\n');
            if (nl != std::string::npos) {
                std::string line = text.substr(0, nl);
                if (line.rfind("port ", 0) == 0) return std::atoi(line.c_str() + 5);
                text.erase(0, nl + 1);
                continue;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// A folder per server, each with the zebconfig.xml that points at it; a
// client chdirs into one before it opens its session.
std::string clientFolder(const ScopedTempDir &dir, const char *name, int port) {
    std::string folder = dir.path() + "/" + name;
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    dir.writeFile(std::string(name) + "/zebconfig.xml",
                  "<configuration version=\"1\"><port>" + std::to_string(port) +
                      "</port><timeout>1</timeout><trace>0</trace></configuration>");
    return folder;
}

UserCredentials credentials() {
    UserCredentials c;
    std::memset(&c, 0, sizeof c);
    c.size = sizeof c;
    std::strncpy(c.authnType, "basic", sizeof c.authnType - 1);
    std::strncpy(c.userId, kUser, sizeof c.userId - 1);
    std::strncpy(c.password, kPassword, sizeof c.password - 1);
    return c;
}

// Opens a session with the server whose folder is given (the current
// folder is restored afterwards: the library reads its configuration at
// the open).
ResultCode openSession(const std::string &folder, SessionHandle *handle) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(folder.c_str()) != 0) return ZEB_FAILED;
    UserCredentials c = credentials();
    ResultCode rc = KVDOzebOpenSession("127.0.0.1", 9, &c, "en-US", 5, handle, 0);
    if (chdir(cwd) != 0) return ZEB_FAILED;
    return rc;
}

CustomerReference customer(const std::string &name) {
    CustomerReference r;
    std::memset(&r, 0, sizeof r);
    r.length = static_cast<int32_t>(name.size());
    std::memcpy(r.data, name.data(), name.size());
    return r;
}

// An authorization of one template for `count` activations from today.
ResultCode requestAuthorization(SessionHandle h, int count, const std::string &customerRef,
                                std::string *code) {
    auto group = std::make_unique<TemplateGroup>();
    std::memset(group.get(), 0, sizeof *group);
    group->size = sizeof *group;
    std::strcpy(group->groupName, "TwoServers");
    group->templateCount = 1;
    LicenseAttributes &t = group->templates[0];
    KVDOzebInitLicenseAttributes(&t);
    t.size = sizeof t;
    std::strcpy(t.templateName, "Seat");
    int32_t id = ATTR_NUM_OF_KEYS;
    LicenseAttributeValue v;
    std::memset(&v, 0, sizeof v);
    v.type = ATTR_TYPE_INTEGER;
    v.value.intValue = 5;
    if (ResultCode rc = KVDOzebSetLicenseAttribute(&t, &id, &v); rc != ZEB_SUCCESS) return rc;

    std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    ActivationInfo terms{24, today.tm_mday, today.tm_mon + 1, today.tm_year + 1900, 365, count};
    CustomerReference ref = customer(customerRef);
    char buffer[129] = {};
    int32_t length = sizeof buffer;
    ResultCode rc = KVDOzebRequestAuthorization(h, 0, group.get(), sizeof *group, &terms,
                                                sizeof terms, 0, "e2e", 3, buffer, &length, &ref);
    *code = buffer;
    return rc;
}

// One licence generation for code, locked to one server lock code.
ResultCode generate(SessionHandle h, const std::string &code, std::string *templateName = nullptr) {
    LockInfo locks;
    std::memset(&locks, 0, sizeof locks);
    locks.size = sizeof locks;
    locks.serverLockCount = 1;
    locks.serverLocks[0] = LockCode{0x4, 0x1a2b3c4d};
    auto licences = std::make_unique<GeneratedLicense[]>(40);
    int32_t count = 40;
    ResultCode rc = KVDOzebRequestLicenseGeneration(h, code.c_str(), static_cast<int32_t>(code.size()),
                                                    0, &locks, sizeof locks, nullptr, 0,
                                                    licences.get(), &count, nullptr);
    if (rc == ZEB_SUCCESS && templateName) *templateName = count == 1 ? licences[0].templateName : "";
    return rc;
}

std::string lastError(SessionHandle h) {
    char text[513] = {};
    KVDOzebGetLastErrorMessage(h, text, sizeof text, 0);
    return text;
}

class TwoServers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string uri, why;
        switch (zebtest::freshPgDatabase(uri, why)) {
        case zebtest::PgStatus::ok: break;
        case zebtest::PgStatus::absent: GTEST_SKIP() << why;
        case zebtest::PgStatus::failed: FAIL() << why;
        }
        ASSERT_EQ(runZebserver({"user", "add", kUser, "--db", uri}, std::string(kPassword) + "\n"), 0);
        a_ = std::make_unique<Server>(uri, dir_.path() + "/a.log");
        b_ = std::make_unique<Server>(uri, dir_.path() + "/b.log");
        ASSERT_GT(a_->port(), 0) << dir_.readFile("a.log");
        ASSERT_GT(b_->port(), 0) << dir_.readFile("b.log");
        folderA_ = clientFolder(dir_, "a", a_->port());
        folderB_ = clientFolder(dir_, "b", b_->port());
    }

    ScopedTempDir dir_;
    std::unique_ptr<Server> a_, b_;
    std::string folderA_, folderB_;
};

TEST_F(TwoServers, WhatOneServerStoresTheOtherServes) {
    SessionHandle h = 0;
    ASSERT_EQ(openSession(folderA_, &h), ZEB_SUCCESS);
    std::string code;
    ASSERT_EQ(requestAuthorization(h, 2, "two-servers-cust", &code), ZEB_SUCCESS) << lastError(h);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);

    ASSERT_EQ(openSession(folderB_, &h), ZEB_SUCCESS);
    AuthorizationList list;
    int32_t count = 20;
    ASSERT_EQ(KVDOzebGetAuthorizationList(h, "two-servers-cust", 16, &list, 0, &count, 0),
              ZEB_SUCCESS)
        << lastError(h);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(list.codeCount, 1);
    EXPECT_EQ(std::string(list.codes[0]), code);
    std::string templateName;
    ASSERT_EQ(generate(h, code, &templateName), ZEB_SUCCESS) << lastError(h);
    EXPECT_EQ(templateName, "Seat");
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);

    // And back: the first server sees the activation the second recorded.
    ASSERT_EQ(openSession(folderA_, &h), ZEB_SUCCESS);
    int32_t activations = -1;
    ASSERT_EQ(KVDOzebRequestActivationCount(h, code.c_str(), static_cast<int32_t>(code.size()),
                                            &activations, 0),
              ZEB_SUCCESS)
        << lastError(h);
    EXPECT_EQ(activations, 1);
    int32_t total = -1, inGroup = -1;
    ASSERT_EQ(KVDOzebGetLicenseCount(h, "TwoServers", 10, &total, &inGroup, 0), ZEB_SUCCESS)
        << lastError(h);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(inGroup, 1);
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
}

TEST_F(TwoServers, FiftyConcurrentGenerationsGiveExactlyTheTenActivations) {
    SessionHandle h = 0;
    ASSERT_EQ(openSession(folderA_, &h), ZEB_SUCCESS);
    std::string code;
    ASSERT_EQ(requestAuthorization(h, 10, "fifty", &code), ZEB_SUCCESS) << lastError(h);
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);

    // 50 client processes, alternately on either server, started together:
    // each opens its session, waits for the start signal, generates once and
    // reports its result through the pipe (writes of 4 bytes are atomic).
    int results[2], start[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(start), 0);
    const int kClients = 50;
    std::vector<pid_t> children;
    for (int i = 0; i < kClients; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);  // a hung client ends itself
            close(results[0]);
            close(start[1]);
            SessionHandle s = 0;
            int32_t rc = openSession(i % 2 ? folderB_ : folderA_, &s);
            char go;
            if (read(start[0], &go, 1) != 1) _exit(1);  // the parent closes: go
            if (rc == ZEB_SUCCESS) {
                rc = generate(s, code);
                KVDOzebCloseSession(s);
            } else {
                rc = -rc;  // the open failed
            }
            _exit(write(results[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(results[1]);
    close(start[0]);
    close(start[1]);  // every child reads end-of-file: they all go at once

    std::map<int32_t, int> outcomes;
    int32_t rc;
    while (read(results[0], &rc, sizeof rc) == sizeof rc) ++outcomes[rc];
    close(results[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a client did not report";
    }

    EXPECT_EQ(outcomes[ZEB_SUCCESS], 10);
    // The other forty are all the one refusal of a code with no activation
    // left: a server code, outside the library's own.
    outcomes.erase(ZEB_SUCCESS);
    ASSERT_EQ(outcomes.size(), 1u) << "refusals of more than one kind";
    EXPECT_EQ(outcomes.begin()->second, 40);
    int32_t refusal = outcomes.begin()->first;
    EXPECT_TRUE(refusal > 0 && (refusal < 10001 || refusal > 10035)) << refusal;

    ASSERT_EQ(openSession(folderB_, &h), ZEB_SUCCESS);
    int32_t activations = -1;
    ASSERT_EQ(KVDOzebRequestActivationCount(h, code.c_str(), static_cast<int32_t>(code.size()),
                                            &activations, 0),
              ZEB_SUCCESS);
    EXPECT_EQ(activations, 10);
    EXPECT_EQ(generate(h, code), refusal);
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
}

}  // namespace
