// Two zebserver processes on one PostgreSQL database: what one server
// stores, the other serves, and concurrent generations spread over both
// never exceed an authorization's activation count. Each client is a
// process of its own (the library keeps one session per process).
#include "e2e.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "ops/context.h"
#include "support/pg_cluster.h"

using namespace e2e;

namespace {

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

// Opens a session with the server whose folder is given (the current
// folder is restored afterwards: the library reads its configuration at
// the open).
ResultCode openSession(const std::string &folder, SessionHandle *handle,
                       const UserCredentials &c = credentials()) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(folder.c_str()) != 0) return ZEB_FAILED;
    ResultCode rc = KVDOzebOpenSession("127.0.0.1", 9, &c, "en-US", 5, handle, 0);
    if (chdir(cwd) != 0) return ZEB_FAILED;
    return rc;
}

// An authorization of one server-locked template for `count` activations
// in June 2030 (the servers' --now lies inside).
ResultCode requestAuthorization(SessionHandle h, int count, const std::string &customerRef,
                                std::string *code) {
    Group group("TwoServers");
    LicenseAttributes &t = group.add("Seat");
    setInt(t, ATTR_LOCK_MODE, 1);
    setInt(t, ATTR_NUM_OF_KEYS, 5);
    ActivationInfo activation = terms(1, 6, 2030, 30, count);
    CustomerReference ref = customer(customerRef);
    char buffer[129] = {};
    int32_t length = sizeof buffer;
    ResultCode rc = KVDOzebRequestAuthorization(h, 0, group.g.get(), group.g->size, &activation,
                                                sizeof activation, 0, "e2e", 3, buffer, &length, &ref);
    *code = buffer;
    return rc;
}

// One licence generation for code, locked to one server lock code.
ResultCode generate(SessionHandle h, const std::string &code, std::string *templateName = nullptr) {
    LockInfo locks = lockInfo({{0x5, 0x1a2b3c4d}});
    std::vector<GeneratedLicense> licences(40);
    int32_t count = 40;
    ResultCode rc = KVDOzebRequestLicenseGeneration(h, code.c_str(), static_cast<int32_t>(code.size()),
                                                    0, &locks, sizeof locks, nullptr, 0,
                                                    licences.data(), &count, nullptr);
    if (rc == ZEB_SUCCESS && templateName) *templateName = count == 1 ? licences[0].templateName : "";
    return rc;
}

std::string lastError(SessionHandle h) {
    char text[513] = {};
    KVDOzebGetLastErrorMessage(h, text, sizeof text - 1, 0);  // a length of 1 to 512
    return text;
}

class TwoServers : public ::testing::Test {
protected:
    void SetUp() override {
        ZEB_PG_DATABASE(uri);
        CommandResult r = runCommand(ZEBSERVER_PATH, {"user", "add", kUser, "--db", uri},
                                     dir_.path(), std::string(kPassword) + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const char *name : {"a", "b"}) {
            servers_.push_back(std::make_unique<ZebServerProcess>(
                ZEBSERVER_PATH, std::vector<std::string>{"--db", uri, "--threads", "4", "--now", "2030-06-15"},
                dir_.path(),
                dir_.path() + "/" + name + ".log"));
            ASSERT_TRUE(servers_.back()->started()) << dir_.readFile(std::string(name) + ".log");
        }
        folderA_ = clientFolder(dir_, "a", servers_[0]->port());
        folderB_ = clientFolder(dir_, "b", servers_[1]->port());
    }

    // Both stop cleanly on SIGTERM, with their store closed.
    void TearDown() override {
        for (auto &server : servers_) {
            if (server->started()) {
                EXPECT_EQ(server->stop(), 0);
            }
        }
    }

    ScopedTempDir dir_;
    std::vector<std::unique_ptr<ZebServerProcess>> servers_;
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
            while (read(start[0], &go, 1) > 0) {
            }  // end of file: the parent has closed the pipe, go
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
    // left.
    outcomes.erase(ZEB_SUCCESS);
    ASSERT_EQ(outcomes.size(), 1u) << "refusals of more than one kind";
    EXPECT_EQ(outcomes.begin()->second, 40);
    int32_t refusal = outcomes.begin()->first;
    EXPECT_EQ(refusal, zebsrv::kNoActivationsLeft);

    ASSERT_EQ(openSession(folderB_, &h), ZEB_SUCCESS);
    int32_t activations = -1;
    ASSERT_EQ(KVDOzebRequestActivationCount(h, code.c_str(), static_cast<int32_t>(code.size()),
                                            &activations, 0),
              ZEB_SUCCESS);
    EXPECT_EQ(activations, 10);
    EXPECT_EQ(generate(h, code), refusal);
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
}

// The database goes away under both servers and comes back: meanwhile
// every request is refused with the store's code, the servers stay up, and
// afterwards they serve again on fresh connections.
TEST_F(TwoServers, ALostDatabaseIsRefusedAndServingResumesWhenItReturns) {
    const int32_t kStoreUnavailable = zebsrv::kStoreUnavailable;
    SessionHandle h = 0;
    ASSERT_EQ(openSession(folderA_, &h), ZEB_SUCCESS);
    std::string code;
    ASSERT_EQ(requestAuthorization(h, 3, "loss", &code), ZEB_SUCCESS) << lastError(h);

    ASSERT_TRUE(zebtest::pausePgCluster());
    int32_t activations = -1;
    EXPECT_EQ(KVDOzebRequestActivationCount(h, code.c_str(), static_cast<int32_t>(code.size()),
                                            &activations, 0),
              kStoreUnavailable);
    EXPECT_NE(lastError(h).find("unavailable"), std::string::npos) << lastError(h);
    EXPECT_EQ(generate(h, code), kStoreUnavailable);
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
    EXPECT_EQ(openSession(folderB_, &h), kStoreUnavailable) << "the user cannot be looked up";

    ASSERT_TRUE(zebtest::resumePgCluster());
    for (const std::string &folder : {folderA_, folderB_}) {
        ASSERT_EQ(openSession(folder, &h), ZEB_SUCCESS);
        EXPECT_EQ(KVDOzebRequestActivationCount(h, code.c_str(), static_cast<int32_t>(code.size()),
                                                &activations, 0),
                  ZEB_SUCCESS)
            << lastError(h);
        EXPECT_EQ(activations, 0) << "nothing was recorded while the database was away";
        EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
    }
    ASSERT_EQ(openSession(folderB_, &h), ZEB_SUCCESS);
    EXPECT_EQ(generate(h, code), ZEB_SUCCESS) << lastError(h);
    EXPECT_EQ(KVDOzebCloseSession(h), ZEB_SUCCESS);
}

// Five failed proofs through one server lock the user out on both.
TEST_F(TwoServers, ALockoutMadeOnOneServerHoldsOnTheOther) {
    SessionHandle h = 0;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(openSession(i % 2 ? folderB_ : folderA_, &h, credentials(kUser, "guess")),
                  zebsrv::kAuthenticationFailed);
    EXPECT_EQ(openSession(folderA_, &h, credentials(kUser, "guess")), zebsrv::kUserLockedOut)
        << "the fifth failure, counted over both servers, locks";
    EXPECT_EQ(openSession(folderB_, &h), zebsrv::kUserLockedOut) << "the other server sees the lock";
}

}  // namespace
