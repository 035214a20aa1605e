// The exports under a failing network and the conditions a Linux process
// may be in: socket calls failing through the socket layer's table, waits
// interrupted, a peer that resets, SIGPIPE at its default, the session's
// socket above descriptor 1024, standard input closed, and a forked child.
// Each time the calling process survives, every call gives its documented
// code within its wait, and the library works afterwards.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_session.h"
#include "dwipapi32w.h"
#include "net_support.h"
#include "support/child_process.h"
#include "support/mutex_namespace.h"
#include "support/peer/answers.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"

namespace {

zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("conditions");

using Clock = std::chrono::steady_clock;
using zebtest::runInChild;

std::string answer(int opCode) {
    return opCode == 10 ? zebtest::kLicenseCountAnswer : zebtest::kOtherErrorAnswer;
}

ResultCode licenseCount(SessionHandle handle, int32_t *total, int32_t *inGroup) {
    return KVDOzebGetLicenseCount(handle, "Group1", 6, total, inGroup, 0);
}

// Open, one query with the right answer, close; what went wrong goes to
// standard error.
bool sessionWorks() {
    SessionHandle handle = 0;
    ResultCode open = api::openSession(&handle);
    if (open != ZEB_SUCCESS) {
        std::fprintf(stderr, "open: %d\n", open);
        return false;
    }
    int32_t total = 0, inGroup = 0;
    ResultCode query = licenseCount(handle, &total, &inGroup);
    ResultCode close = KVDOzebCloseSession(handle);
    bool ok = query == ZEB_SUCCESS && total == 12 && inGroup == 3 && close == ZEB_SUCCESS;
    if (!ok) std::fprintf(stderr, "query %d (%d, %d), close %d\n", query, total, inGroup, close);
    return ok;
}

class Conditions : public ::testing::Test {
protected:
    void SetUp() override {
        peer.serveSession(api::kUser, api::kPassword, "SID-C", api::kServerSalt,
                          [](int opCode, const std::string &) { return answer(opCode); });
        api::writeConfig(dir, peer.port());
    }
    ScopedTempDir dir;
    ScriptedPeer peer;
};

// ---- socket calls failing through the table ----------------------------------

int refusedConnect(int, const struct sockaddr *, socklen_t) {
    errno = ECONNREFUSED;
    return -1;
}
ssize_t failingSend(int, const void *, size_t, int) {
    errno = ECONNRESET;
    return -1;
}
ssize_t partialSend(int socket, const void *buffer, size_t length, int flags) {
    auto system = reinterpret_cast<ZebSockSendFn>(SocketOverrides::system("send"));
    return system(socket, buffer, length / 2, flags);
}
ssize_t failingRecv(int, void *, size_t, int) {
    errno = ECONNRESET;
    return -1;
}
int failingWait(struct pollfd *, nfds_t, int) {
    errno = ENOMEM;
    return -1;
}
// Every wait is interrupted once and then waits as asked.
std::atomic<int> gWaits{0};
int interruptedWait(struct pollfd *fds, nfds_t count, int timeoutMs) {
    if (gWaits.fetch_add(1) % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    auto system = reinterpret_cast<ZebSockSelectFn>(SocketOverrides::system("select"));
    return system(fds, count, timeoutMs);
}

TEST_F(Conditions, SocketCallsFailingGiveTheirCodesAndTheLibraryRecovers) {
    struct Case {
        const char *entry;
        ZebSocketProc replacement;
        bool duringOpen;  // else on the query of an open session
        ResultCode expected;
    };
    const Case cases[] = {
        {"connect", zebSocketProc(&refusedConnect), true, ZEB_NO_SERVER},
        {"send", zebSocketProc(&failingSend), true, ZEB_STREAM_SEND_ERROR},
        {"send", zebSocketProc(&failingSend), false, ZEB_STREAM_SEND_ERROR},
        {"send", zebSocketProc(&partialSend), false, ZEB_STREAM_SEND_ERROR},
        {"recv", zebSocketProc(&failingRecv), true, ZEB_READ_SIZE_ERROR},
        {"recv", zebSocketProc(&failingRecv), false, ZEB_READ_SIZE_ERROR},
        {"select", zebSocketProc(&failingWait), true, ZEB_SELECT_ERROR},
        {"select", zebSocketProc(&failingWait), false, ZEB_SELECT_ERROR},
        {"select", zebSocketProc(&interruptedWait), true, ZEB_SUCCESS},
        {"select", zebSocketProc(&interruptedWait), false, ZEB_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + (c.duringOpen ? " during the open" : " on a query"));
        // A server of its own for each case: the scripted peer keeps one
        // session key, which a late answer to a failed open would change.
        ScriptedPeer server;
        server.serveSession(api::kUser, api::kPassword, "SID-C", api::kServerSalt,
                            [](int opCode, const std::string &) { return answer(opCode); });
        api::writeConfig(dir, server.port());
        auto start = Clock::now();
        SessionHandle handle = 0;
        if (c.duringOpen) {
            {
                SocketOverrides overrides({{c.entry, c.replacement}});
                EXPECT_EQ(api::openSession(&handle), c.expected);
            }
            server.requests(1, 300);  // the answer to an opening that got out is made
        } else {
            ASSERT_EQ(api::openSession(&handle), ZEB_SUCCESS);
            int32_t total = 0, inGroup = 0;
            {
                SocketOverrides overrides({{c.entry, c.replacement}});
                EXPECT_EQ(licenseCount(handle, &total, &inGroup), c.expected);
            }
            if (c.expected == ZEB_SUCCESS) {
                EXPECT_EQ(total, 12);
            }
        }
        if (c.duringOpen && c.expected != ZEB_SUCCESS) {
            EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_INVALID_HANDLE);  // none was opened
        } else {
            EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
        }
        // Nothing was waited out: the failures are seen at once.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(sessionWorks());
    }
}

// ---- a peer that resets, with SIGPIPE at its default ----------------------------

// Accepts connections, reads a little of each request and resets the
// connection (an abortive close), until stopped.
class ResettingPeer {
public:
    ResettingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 8);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                char some[40];
                (void)::recv(fd, some, sizeof some, 0);
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
            }
        });
    }
    ~ResettingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(Conditions, PeerResettingMidMessageWithSigpipeAtItsDefault) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child starts threads after a fork of a threaded process, "
                    "which ThreadSanitizer cannot follow";
#endif
    int rc = runInChild([&] {
        ::signal(SIGPIPE, SIG_DFL);
        // The opening request cut off by a reset.
        {
            ResettingPeer resetting;
            api::writeConfig(dir, resetting.port());
            SessionHandle handle = 0;
            ResultCode open = api::openSession(&handle);
            if (open == ZEB_SUCCESS || open <= 0) return 1;
        }
        // A session whose server goes away: the next requests meet a closed
        // connection and then a reset; sending on it must not raise SIGPIPE.
        auto gone = std::make_unique<ScriptedPeer>();
        gone->serveSession(api::kUser, api::kPassword, "SID-C", api::kServerSalt,
                           [](int opCode, const std::string &) { return answer(opCode); });
        api::writeConfig(dir, gone->port());
        SessionHandle handle = 0;
        if (api::openSession(&handle) != ZEB_SUCCESS) return 2;
        gone.reset();
        for (int i = 0; i < 3; ++i) {
            int32_t total = 0, inGroup = 0;
            ResultCode query = licenseCount(handle, &total, &inGroup);
            if (query == ZEB_SUCCESS || query <= 0) return 3;
        }
        KVDOzebCloseSession(handle);
        api::writeConfig(dir, peer.port());
        return sessionWorks() ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

// ---- descriptors ------------------------------------------------------------------

// The process's open sockets, lowest first.
std::vector<int> socketDescriptors() {
    std::vector<int> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:", 0) == 0) found.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(Conditions, SessionSocketAboveDescriptor1024) {
    int rc = runInChild([&] {
        constexpr int kFill = 1100;
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        if (limit.rlim_cur < kFill + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kFill + 64);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kFill + 64) return 77;
        }
        int null = ::open("/dev/null", O_RDONLY);
        for (int fd = 3; fd <= kFill; ++fd)
            if (fd != null && ::fcntl(fd, F_GETFD) < 0) ::dup2(null, fd);
        // The next descriptor, the session's socket among them, is above 1024.
        if (!sessionWorks()) return 2;
        std::vector<int> before = socketDescriptors();  // the peer's, inherited
        SessionHandle handle = 0;
        if (api::openSession(&handle) != ZEB_SUCCESS) return 3;
        int32_t total = 0, inGroup = 0;
        bool ok = licenseCount(handle, &total, &inGroup) == ZEB_SUCCESS && total == 12;
        std::vector<int> sockets;
        for (int fd : socketDescriptors())
            if (std::find(before.begin(), before.end(), fd) == before.end()) sockets.push_back(fd);
        bool above = sockets.size() == 1 && sockets.front() > 1024;
        return KVDOzebCloseSession(handle) == ZEB_SUCCESS && ok && above ? 0 : 4;
    });
    if (rc == 77) GTEST_SKIP() << "cannot raise the open file limit";
    EXPECT_EQ(rc, 0);
}

TEST_F(Conditions, StandardDescriptorsClosed) {
    for (bool allThree : {false, true}) {
        SCOPED_TRACE(allThree ? "0, 1 and 2 closed" : "standard input closed");
        int rc = runInChild([&] {
            ::close(0);
            if (allThree) {
                ::close(1);
                ::close(2);
            }
            SessionHandle handle = 0;
            if (api::openSession(&handle) != ZEB_SUCCESS) return 1;
            // The session's socket took none of the standard numbers.
            if (::fcntl(0, F_GETFD) >= 0 || (allThree && (::fcntl(1, F_GETFD) >= 0 || ::fcntl(2, F_GETFD) >= 0)))
                return 2;
            int32_t total = 0, inGroup = 0;
            bool ok = licenseCount(handle, &total, &inGroup) == ZEB_SUCCESS && total == 12;
            return KVDOzebCloseSession(handle) == ZEB_SUCCESS && ok ? 0 : 3;
        });
        EXPECT_EQ(rc, 0);
    }
}

// ---- named objects planted by another user -------------------------------------

// Another local user makes, first, the folder the library's named mutexes
// would live in (in a shared folder such as /dev/shm) and every object name
// inside it. Nothing is taken over and the victim's sessions still work, in
// a folder of its own.
TEST_F(Conditions, NamesPlantedByAnotherUserLeaveTheSessionsWorking) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    char base[] = "/tmp/zebplanted.XXXXXX";  // shared, like /dev/shm
    ASSERT_NE(::mkdtemp(base), nullptr);
    ASSERT_EQ(::chmod(base, 01777), 0);
    const std::string folder = std::string(base) + "/zeb-" + std::to_string(::geteuid());
    int rc = runInChild([&] {
        constexpr uid_t kNobody = 65534;
        int planted = runInChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 1;
            ::umask(0);
            if (::mkdir(folder.c_str(), 0777) != 0) return 2;
            for (const char *name : {"KVDOZEBinitLibMutex", "VZEBsessionTblMutex", "VZEBTraceMutex"}) {
                int fd = ::open((folder + "/" + gNamespace->prefix() + name).c_str(), O_RDWR | O_CREAT, 0666);
                if (fd < 0) return 3;
                ::close(fd);
            }
            return 0;
        });
        if (planted != 0) return 10 + planted;
        zebSetMutexSharedBase(base);
        if (!sessionWorks() || !sessionWorks()) return 20;
        char used[4096];
        if (!zebMutexFolder(used, sizeof used) || std::string(used) == folder) return 21;
        struct stat st {};
        if (::lstat(used, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) return 22;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

// ---- fork ----------------------------------------------------------------------------

TEST_F(Conditions, ForkedChildOpensItsOwnSessionAndLeavesTheParentsAlone) {
    SessionHandle handle = 0;
    ASSERT_EQ(api::openSession(&handle), ZEB_SUCCESS);
    // The child inherits the library with a session open; its own open
    // (with a server of its own, the scripted peer keeping one session key)
    // discards that session in the child only.
    ScriptedPeer childPeer;
    childPeer.serveSession(api::kUser, api::kPassword, "SID-D", api::kServerSalt,
                           [](int opCode, const std::string &) { return answer(opCode); });
    ScopedTempDir childDir;
    api::writeConfig(childDir, childPeer.port());
    int rc = runInChild([&] { return sessionWorks() ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    int32_t total = 0, inGroup = 0;
    EXPECT_EQ(licenseCount(handle, &total, &inGroup), ZEB_SUCCESS);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(KVDOzebCloseSession(handle), ZEB_SUCCESS);
    EXPECT_EQ(childPeer.connections(), 1);
    // A child forked with nothing open works as well.
    EXPECT_EQ(runInChild([&] { return sessionWorks() ? 0 : 1; }), 0);
}

}  // namespace
