#include "platform/named_mutex.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/alloc.h"
#include "platform/security.h"
#include "support/mutex_namespace.h"
#include "support/alloc_failures.h"
#include "support/child_process.h"

namespace {

zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("tp");

using zebtest::runInChild;

constexpr uid_t kNobody = 65534;

// A unique mutex name per test, so the tests of one process never meet.
std::string testMutexName(const char *suffix = "") {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "_" + info->name() + suffix;
}

struct Handle {
    ZebMutexHandle h;
    explicit Handle(const std::string &name, const ZebSecurityAttributes *sa = nullptr)
        : h(zebCreateNamedMutex(name.c_str(), sa)) {}
    ~Handle() { zebCloseMutex(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// What another thread of this process gets when it waits on name.
ZebWaitResult waitFromOtherThread(const std::string &name, uint32_t timeoutMs, bool releaseAfter = true) {
    ZebWaitResult result = ZEB_WAIT_FAILED;
    std::thread t([&] {
        Handle other(name);
        result = zebWaitMutex(other.h, timeoutMs);
        if (releaseAfter && (result == ZEB_WAIT_ACQUIRED || result == ZEB_WAIT_ABANDONED))
            zebReleaseMutex(other.h);
    });
    t.join();
    return result;
}

// Pipe with both ends closed on destruction.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeEnd(int i) {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

bool dropToNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

}  // namespace

TEST(NamedMutex, AcquireTimeOutAndRelease) {
    Handle m(testMutexName());
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 50), ZEB_WAIT_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 0), ZEB_WAIT_TIMEOUT);

    EXPECT_TRUE(zebReleaseMutex(m.h));
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 50), ZEB_WAIT_ACQUIRED);
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 0), ZEB_WAIT_ACQUIRED);
}

TEST(NamedMutex, RecursiveForTheOwnerAndReleasedLevelByLevel) {
    Handle m(testMutexName());
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);
    EXPECT_EQ(zebWaitMutex(m.h, 0), ZEB_WAIT_ACQUIRED);

    // A second handle of the same name in the same thread is the same mutex.
    Handle again(testMutexName());
    EXPECT_EQ(zebWaitMutex(again.h, 0), ZEB_WAIT_ACQUIRED);

    EXPECT_TRUE(zebReleaseMutex(again.h));
    EXPECT_TRUE(zebReleaseMutex(m.h));
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 20), ZEB_WAIT_TIMEOUT);
    EXPECT_TRUE(zebReleaseMutex(m.h));
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 20), ZEB_WAIT_ACQUIRED);
    EXPECT_FALSE(zebReleaseMutex(m.h));  // not owned any more
}

TEST(NamedMutex, ReleaseByANonOwnerDoesNothing) {
    Handle m(testMutexName());
    ASSERT_NE(m.h, nullptr);
    ASSERT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);

    bool released = true;
    ZebWaitResult afterwards = ZEB_WAIT_FAILED;
    std::thread t([&] {
        Handle other(testMutexName());
        released = zebReleaseMutex(other.h);
        afterwards = zebWaitMutex(other.h, 20);
    });
    t.join();
    EXPECT_FALSE(released);
    EXPECT_EQ(afterwards, ZEB_WAIT_TIMEOUT);  // still held by this thread
    EXPECT_TRUE(zebReleaseMutex(m.h));
    // Releasing an unowned mutex in the owner thread is refused as well.
    EXPECT_FALSE(zebReleaseMutex(m.h));
}

TEST(NamedMutex, ThreadThatExitsHoldingItLeavesItAbandoned) {
    std::thread t([] {
        Handle m(testMutexName());
        EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);
    });
    t.join();
    Handle m(testMutexName());
    EXPECT_EQ(zebWaitMutex(m.h, 200), ZEB_WAIT_ABANDONED);
    EXPECT_TRUE(zebReleaseMutex(m.h));
    EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);
    EXPECT_TRUE(zebReleaseMutex(m.h));
}

// A holder process that dies, by exit or by SIGKILL, leaves the mutex
// abandoned: the next waiter gets it at once and can use it normally.
TEST(NamedMutex, ProcessThatDiesHoldingItLeavesItAbandoned) {
    for (bool kill9 : {false, true}) {
        SCOPED_TRACE(kill9 ? "kill -9" : "_exit");
        std::string name = testMutexName(kill9 ? "_kill" : "_exit");
        Pipe ready;
        zebtest::ChildProcess holder([&] {
            ZebMutexHandle h = zebCreateNamedMutex(name.c_str(), nullptr);
            if (h == nullptr || zebWaitMutex(h, 1000) != ZEB_WAIT_ACQUIRED) return 1;
            char c = 'x';
            if (::write(ready.fd[1], &c, 1) != 1) return 2;
            if (kill9) ::pause();
            return 0;
        });
        ASSERT_TRUE(holder.started());
        char c = 0;
        ASSERT_EQ(::read(ready.fd[0], &c, 1), 1);
        Handle m(name);
        ASSERT_NE(m.h, nullptr);
        if (kill9) {
            EXPECT_EQ(zebWaitMutex(m.h, 0), ZEB_WAIT_TIMEOUT);  // still held
            holder.kill(SIGKILL);
        }
        const zebtest::ChildExit end = holder.wait();
        EXPECT_EQ(end.signal, kill9 ? SIGKILL : 0);
        EXPECT_EQ(zebWaitMutex(m.h, 1000), ZEB_WAIT_ABANDONED);
        EXPECT_TRUE(zebReleaseMutex(m.h));
        EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);
        EXPECT_TRUE(zebReleaseMutex(m.h));
    }
}

// Several processes create the same new name at the same moment; all must
// end up on one mutex, which a non-atomic shared counter would betray.
TEST(NamedMutex, ProcessesCreatingTheSameNameAtOnceShareOneMutex) {
    constexpr int kChildren = 6;
    constexpr int kRounds = 40;
    struct Shared {
        int counter;
        int inside;
        int overlaps;
    };
    void *mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *shared = static_cast<Shared *>(mem);
    *shared = Shared{};
    std::string name = testMutexName();

    Pipe start;
    auto child = [&] {
        ::close(start.fd[1]);
        char c;
        (void)::read(start.fd[0], &c, 1);  // returns when the parent closes its end
        ZebMutexHandle h = zebCreateNamedMutex(name.c_str(), nullptr);
        if (h == nullptr) return 1;
        for (int i = 0; i < kRounds; ++i) {
            if (zebWaitMutex(h, 5000) != ZEB_WAIT_ACQUIRED) return 2;
            volatile Shared *s = shared;
            int inside = s->inside;
            s->inside = inside + 1;
            if (inside != 0) s->overlaps = s->overlaps + 1;
            int seen = s->counter;
            ::usleep(100);
            s->counter = seen + 1;
            s->inside = s->inside - 1;
            if (!zebReleaseMutex(h)) return 3;
        }
        zebCloseMutex(h);
        return 0;
    };
    std::vector<std::unique_ptr<zebtest::ChildProcess>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(std::make_unique<zebtest::ChildProcess>(child));
        ASSERT_TRUE(children.back()->started());
    }
    start.closeEnd(1);
    for (auto &c : children) {
        const zebtest::ChildExit end = c->wait();
        EXPECT_TRUE(end.exited && end.code == 0) << end.code << " signal " << end.signal;
    }
    EXPECT_EQ(shared->overlaps, 0);
    EXPECT_EQ(shared->counter, kChildren * kRounds);
    ::munmap(mem, sizeof(Shared));
}

TEST(NamedMutex, ClosingAHandleLeavesTheMutexToOtherProcesses) {
    std::string name = testMutexName();
    Handle held(name);
    ASSERT_EQ(zebWaitMutex(held.h, 50), ZEB_WAIT_ACQUIRED);
    // One process opens and closes it; a later one still finds it held.
    EXPECT_EQ(runInChild([&] {
                  ZebMutexHandle h = zebCreateNamedMutex(name.c_str(), nullptr);
                  if (h == nullptr) return 1;
                  zebCloseMutex(h);
                  return 0;
              }),
              0);
    EXPECT_EQ(runInChild([&] {
                  ZebMutexHandle h = zebCreateNamedMutex(name.c_str(), nullptr);
                  return h != nullptr && zebWaitMutex(h, 20) == ZEB_WAIT_TIMEOUT ? 0 : 1;
              }),
              0);
    zebReleaseMutex(held.h);
    EXPECT_EQ(runInChild([&] {
                  ZebMutexHandle h = zebCreateNamedMutex(name.c_str(), nullptr);
                  bool ok = h != nullptr && zebWaitMutex(h, 200) == ZEB_WAIT_ACQUIRED;
                  return ok && zebReleaseMutex(h) ? 0 : 1;
              }),
              0);
}

TEST(NamedMutex, ObjectIsOwnerOnlyWhateverTheUmask) {
    mode_t old = ::umask(0);
    Handle m(testMutexName());
    ::umask(old);
    ASSERT_NE(m.h, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(gNamespace->objectPath(testMutexName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The folder that holds it is the user's alone.
    ASSERT_EQ(::lstat(zebtest::detail::objectFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(NamedMutex, OtherUsersCannotReachIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    std::string name = testMutexName();
    Handle held(name);
    ASSERT_EQ(zebWaitMutex(held.h, 50), ZEB_WAIT_ACQUIRED);
    std::string path = gNamespace->objectPath(name);
    int rc = runInChild([&] {
        if (!dropToNobody()) return 10;
        // The parent's object itself cannot be opened...
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd >= 0 || errno != EACCES) return 11;
        // ...and the same mutex name gives this user a mutex of its own.
        ZebMutexHandle h = zebCreateNamedMutex(name.c_str(), nullptr);
        if (h == nullptr) return 12;
        if (zebWaitMutex(h, 20) != ZEB_WAIT_ACQUIRED) return 13;
        zebReleaseMutex(h);
        ::unlink(gNamespace->objectPath(name).c_str());  // in the other user's folder
        ::rmdir(zebtest::detail::objectFolder().c_str());
        return 0;
    });
    EXPECT_EQ(rc, 0);
    zebReleaseMutex(held.h);
}

// Another user tries to take the names first: objects under the names in
// /dev/shm, a file in the private folder, and the private folder itself in
// the shared folder it is made in. The user's mutexes still work, in a
// folder that is the user's alone.
TEST(NamedMutex, NamesPlantedByAnotherUserTakeNothingOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    const std::string name = testMutexName();
    const std::string uid = std::to_string(::geteuid());
    char base[] = "/tmp/zebshared.XXXXXX";  // a shared folder like /dev/shm
    ASSERT_NE(::mkdtemp(base), nullptr);
    ASSERT_EQ(::chmod(base, 01777), 0);
    const std::string planted = std::string(base) + "/zeb-" + uid;
    const std::string ownFolder = zebtest::detail::objectFolder();

    int rc = runInChild([&] {
        if (!dropToNobody()) return 10;
        ::umask(0);
        // Where the objects used to live.
        for (const char *object : {"KVDOZEBinitLibMutex", "VZEBsessionTblMutex", "VZEBTraceMutex"}) {
            std::string shm = "/" + gNamespace->prefix() + object + "." + uid;
            int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0) return 11;
            ::close(fd);
        }
        // Into the user's private folder: refused.
        int fd = ::open((ownFolder + "/" + gNamespace->prefix() + name + "x").c_str(), O_RDWR | O_CREAT, 0666);
        if (fd >= 0 || errno != EACCES) return 12;
        // The private folder's name in a shared folder, first.
        if (::mkdir(planted.c_str(), 0777) != 0) return 13;
        return 0;
    });
    ASSERT_EQ(rc, 0);

    for (const char *object : {"KVDOZEBinitLibMutex", "VZEBsessionTblMutex", "VZEBTraceMutex"}) {
        Handle m(object);
        ASSERT_NE(m.h, nullptr) << object;
        EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED) << object;
        EXPECT_TRUE(zebReleaseMutex(m.h));
    }
    zebSetMutexSharedBase(base);
    {
        Handle m(name + "_shared");
        ASSERT_NE(m.h, nullptr);
        EXPECT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);
        EXPECT_TRUE(zebReleaseMutex(m.h));
        char folder[4096];
        ASSERT_TRUE(zebMutexFolder(folder, sizeof folder));
        EXPECT_EQ(std::string(folder), planted + ".1");
        struct stat st {};
        ASSERT_EQ(::lstat(folder, &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Another process of the user finds the same mutex there.
        ASSERT_EQ(zebWaitMutex(m.h, 50), ZEB_WAIT_ACQUIRED);
        EXPECT_EQ(runInChild([&] {
                      ZebMutexHandle h = zebCreateNamedMutex((name + "_shared").c_str(), nullptr);
                      return h != nullptr && zebWaitMutex(h, 20) == ZEB_WAIT_TIMEOUT ? 0 : 1;
                  }),
                  0);
        zebReleaseMutex(m.h);
    }
    zebSetMutexSharedBase(nullptr);
    for (const char *object : {"KVDOZEBinitLibMutex", "VZEBsessionTblMutex", "VZEBTraceMutex"})
        ::shm_unlink(("/" + gNamespace->prefix() + object + "." + uid).c_str());
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

// $XDG_RUNTIME_DIR holds the folder when it is the user's own with mode
// 0700; a runtime folder others may enter is passed over.
TEST(NamedMutex, RuntimeFolderIsUsedOnlyWhenPrivate) {
    for (mode_t mode : {0700, 0755}) {
        SCOPED_TRACE(mode);
        char runtime[] = "/tmp/zebruntime.XXXXXX";
        ASSERT_NE(::mkdtemp(runtime), nullptr);
        ASSERT_EQ(::chmod(runtime, mode), 0);
        std::string expected = std::string(runtime) + "/zeb-" + std::to_string(::geteuid());
        int rc = runInChild([&] {
            ::setenv("XDG_RUNTIME_DIR", runtime, 1);
            ZebMutexHandle h = zebCreateNamedMutex("runtime", nullptr);
            if (h == nullptr || zebWaitMutex(h, 20) != ZEB_WAIT_ACQUIRED) return 1;
            char folder[4096];
            if (!zebMutexFolder(folder, sizeof folder)) return 2;
            bool inRuntime = std::string(folder) == expected;
            struct stat st {};
            bool made = ::stat((expected + "/" + gNamespace->prefix() + "runtime").c_str(), &st) == 0;
            return inRuntime == (mode == 0700) && made == (mode == 0700) ? 0 : 3;
        });
        EXPECT_EQ(rc, 0);
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
}

TEST(NamedMutex, NamespaceSeparatesMutexesOfTheSameName) {
    std::string name = testMutexName();
    Handle plainNs(name);
    ASSERT_EQ(zebWaitMutex(plainNs.h, 50), ZEB_WAIT_ACQUIRED);
    std::string other = std::string("tpother") + std::to_string(::getpid()) + ".";
    zebSetMutexNamespace(other.c_str());
    ZebWaitResult inOther = waitFromOtherThread(name, 0);
    gNamespace->apply();
    EXPECT_EQ(inOther, ZEB_WAIT_ACQUIRED);
    EXPECT_EQ(waitFromOtherThread(name, 0), ZEB_WAIT_TIMEOUT);
    zebReleaseMutex(plainNs.h);
    ::unlink((zebtest::detail::objectFolder() + "/" + other + name).c_str());
}

TEST(NamedMutex, BadArgumentsAndAllocationFailure) {
    EXPECT_EQ(zebCreateNamedMutex(nullptr, nullptr), nullptr);
    EXPECT_EQ(zebCreateNamedMutex("", nullptr), nullptr);
    EXPECT_EQ(zebCreateNamedMutex(std::string(300, 'n').c_str(), nullptr), nullptr);
    EXPECT_EQ(zebWaitMutex(nullptr, 0), ZEB_WAIT_FAILED);
    EXPECT_FALSE(zebReleaseMutex(nullptr));
    zebCloseMutex(nullptr);

    // Each of the two allocations of a first creation may fail; a later try
    // succeeds and nothing leaks (checked by the sanitizer build).
    static int round = 0;  // a name not yet mapped by this process, each time
    std::string fresh;
    const long allocations = zebtest::forEachAllocationFailure(
        [&] {
            fresh = testMutexName(("_" + std::to_string(++round)).c_str());
            return zebCreateNamedMutex(fresh.c_str(), nullptr);
        },
        [](long n, ZebMutexHandle h) {
            if (n == 0)
                EXPECT_NE(h, nullptr);
            else
                EXPECT_EQ(h, nullptr) << n;
            zebCloseMutex(h);
        });
    EXPECT_GE(allocations, 2);
    Handle m(fresh);
    EXPECT_NE(m.h, nullptr);
    // A name with a slash still names one object.
    Handle slashed(testMutexName("/x"));
    ASSERT_NE(slashed.h, nullptr);
    EXPECT_EQ(zebWaitMutex(slashed.h, 0), ZEB_WAIT_ACQUIRED);
    EXPECT_TRUE(zebReleaseMutex(slashed.h));
}

TEST(SecurityAttributes, FilledAsOwnerOnlyRecord) {
    EXPECT_EQ(wZEBIsNTFamily(), 1);
    EXPECT_EQ(wZEBInitSecurityAttributes(nullptr), ZEB_INVALID_PARAMETER);
    ZebSecurityAttributes a{}, b{};
    ASSERT_EQ(wZEBInitSecurityAttributes(&a), ZEB_SUCCESS);
    ASSERT_EQ(wZEBInitSecurityAttributes(&b), ZEB_SUCCESS);
    EXPECT_EQ(a.length, static_cast<int32_t>(sizeof a));
    EXPECT_NE(a.descriptor, nullptr);
    EXPECT_EQ(a.descriptor, b.descriptor);  // the process's one descriptor
    EXPECT_EQ(a.inheritHandle, 1);

    // Mutexes made with the attributes are the same per-user objects.
    Handle withAttributes(testMutexName(), &a);
    ASSERT_NE(withAttributes.h, nullptr);
    ASSERT_EQ(zebWaitMutex(withAttributes.h, 0), ZEB_WAIT_ACQUIRED);
    EXPECT_EQ(waitFromOtherThread(testMutexName(), 0), ZEB_WAIT_TIMEOUT);
    zebReleaseMutex(withAttributes.h);
}
