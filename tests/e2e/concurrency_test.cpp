// Two zebserver processes on one SQLite file, and client processes (the
// library keeps one session per process) generating against one code at
// once: exactly as many succeed as the code has activations.
#include "client_processes.h"
#include "e2e.h"

#include <sys/stat.h>

#include <fstream>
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

    // 24 client processes, alternately on server A or B, generating at once.
    std::vector<std::string> folders;
    for (int port : {portA, second.port()}) {
        const std::string folder = dir_.path() + "/client" + std::to_string(port);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::ofstream(folder + "/zebconfig.xml") << "<configuration version=\"1\"><port>" << port
                                                 << "</port><timeout>1</timeout><trace>0</trace></configuration>";
        folders.push_back(folder);
    }
    const int kClients = 24;
    std::vector<std::string> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(folders[i % 2]);
    std::map<int32_t, int> outcomes = runClientProcesses(clients, credentials(), [&](SessionHandle h) {
        LockInfo locks = lockInfo({});
        std::vector<GeneratedLicense> out(40);
        int32_t count = 40;
        return KVDOzebRequestLicenseGeneration(h, code.c_str(), static_cast<int32_t>(code.size()), 0, &locks,
                                               sizeof locks, nullptr, 0, out.data(), &count, nullptr);
    });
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
