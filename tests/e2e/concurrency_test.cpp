// Two zebserver processes on one SQLite file, and client processes (the
// library keeps one session per process) generating against one code at
// once: exactly as many succeed as the code has activations.
#include "e2e.h"

#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using namespace e2e;

namespace {

class Concurrency : public ServerTest {};

TEST_F(Concurrency, TwoServersOnOneSqliteFileNeverExceedTheActivationCount) {
    start({"--now", "2030-06-15"});
    const int portA = server_->port();
    ZebServerProcess second(ZEBSERVER_PATH, {"--db", db(), "--now", "2030-06-15", "--threads", "2"}, dir_.path(),
                            dir_.path() + "/second.log");
    ASSERT_TRUE(second.started());

    ASSERT_EQ(open(), ZEB_SUCCESS);
    Group g("Shared");
    g.add("Seat");
    const std::string code = authorize(g, terms(1, 6, 2030, 30, 5));
    ASSERT_FALSE(code.empty());
    close();

    // Each client process opens on server A or B, waits for the start, then
    // generates once and writes its result to the pipe.
    const int kClients = 24;
    int results[2], go[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kClients; ++i) {
        const int port = i % 2 ? second.port() : portA;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            ::close(results[0]);
            ::close(go[1]);
            const std::string folder = dir_.path() + "/client" + std::to_string(i);
            ::mkdir(folder.c_str(), 0700);
            if (::chdir(folder.c_str()) != 0) ::_exit(2);
            FILE *f = std::fopen("zebconfig.xml", "w");
            if (!f) ::_exit(2);
            std::fprintf(f, "<configuration version=\"1\"><port>%d</port><timeout>1</timeout><trace>0</trace>"
                            "</configuration>", port);
            std::fclose(f);
            UserCredentials c = credentials();
            SessionHandle h = 0;
            int32_t rc = KVDOzebOpenSession("127.0.0.1", 9, &c, "en-US", 5, &h, 0);
            char byte;
            if (::read(go[0], &byte, 1) < 0) ::_exit(2);  // end of file: go
            if (rc == ZEB_SUCCESS) {
                LockInfo locks = lockInfo({});
                std::vector<GeneratedLicense> out(40);
                int32_t count = 40;
                rc = KVDOzebRequestLicenseGeneration(h, code.c_str(), static_cast<int32_t>(code.size()), 0, &locks,
                                                     sizeof locks, nullptr, 0, out.data(), &count, nullptr);
                KVDOzebCloseSession(h);
            } else {
                rc = -rc;
            }
            ::_exit(::write(results[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(results[1]);
    ::close(go[0]);
    ::close(go[1]);
    std::map<int32_t, int> outcomes;
    int32_t rc;
    while (::read(results[0], &rc, sizeof rc) == sizeof rc) ++outcomes[rc];
    ::close(results[0]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(outcomes[ZEB_SUCCESS], 5);
    EXPECT_EQ(outcomes[20023], kClients - 5) << "the others find no activation left";

    ASSERT_EQ(open(), ZEB_SUCCESS);
    int32_t activations = -1;
    ASSERT_EQ(activationCount(code, &activations), ZEB_SUCCESS);
    EXPECT_EQ(activations, 5);
    close();
    const int status = second.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
