// Fault injection of the whole process: malloc, calloc and realloc are
// interposed for the process, so that every allocation counts, the C
// library's and OpenSSL's as well as the library's own. A clean run of the
// shared library's exports (open, one call of each operation, close) counts
// its allocations; then each allocation in turn is failed, in a forked
// child of its own. Every run must end in a result code or a correct
// success, leak nothing (the sanitizer build checks) and leave the library
// usable: the same child then repeats the clean run, which must succeed.
//
// The peer is a scripted loopback server in a process of its own, so that
// it is never in the failing process's allocation path.
//
// Upstream faults are told apart by their backtrace and listed, not failed:
// OpenSSL 3.0 crashes when an allocation fails inside its own set-up (a
// bare OPENSSL_init_crypto does the same, shown below), and the C library's
// name-service code may crash, assert or hang. Any other outcome fails the
// test.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_session.h"
#include "dwipapi32w.h"
#include "support/child_process.h"
#include "support/peer/answers.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"

// ---- the interposed allocator ----------------------------------------------

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

MallocFn gRealMalloc = nullptr;
CallocFn gRealCalloc = nullptr;
ReallocFn gRealRealloc = nullptr;
FreeFn gRealFree = nullptr;

// Plain words with atomic builtins: the allocator runs before the
// sanitizer's run-time is ready, so nothing on its path is instrumented.
long gCount = 0;   // allocations since arming
long gFailAt = 0;  // the one that fails (1 = the first); 0: none
bool gArmed = false;

// dlsym may allocate while the real functions are looked up (and the
// sanitizer's start-up allocates through here): served from here, never
// freed.
alignas(16) char gBootstrap[1 << 16];
size_t gBootstrapUsed = 0;
bool gResolving = false;

#define ZEB_RAW __attribute__((no_sanitize("address", "undefined"), noinline))

ZEB_RAW void *bootstrapAlloc(size_t size) {
    size = (size + 15) & ~size_t{15};
    size_t at = __atomic_fetch_add(&gBootstrapUsed, size, __ATOMIC_RELAXED);
    return at + size <= sizeof gBootstrap ? gBootstrap + at : nullptr;
}

ZEB_RAW bool fromBootstrap(void *p) {
    char *c = static_cast<char *>(p);
    return c >= gBootstrap && c < gBootstrap + sizeof gBootstrap;
}

ZEB_RAW void resolve() {
    if (__atomic_load_n(&gRealMalloc, __ATOMIC_ACQUIRE) != nullptr) return;
    if (__atomic_exchange_n(&gResolving, true, __ATOMIC_ACQ_REL)) return;
    gRealCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    gRealRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    gRealFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    __atomic_store_n(&gRealMalloc, reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc")), __ATOMIC_RELEASE);
}

// Where the failed allocation was asked for (frames of backtrace()).
void *gFailFrames[64];
int gFailDepth = 0;

ZEB_RAW bool shouldFail() {
    if (!__atomic_load_n(&gArmed, __ATOMIC_RELAXED)) return false;
    long n = __atomic_add_fetch(&gCount, 1, __ATOMIC_RELAXED);
    if (n != __atomic_load_n(&gFailAt, __ATOMIC_RELAXED)) return false;
    gFailDepth = backtrace(gFailFrames, 64);  // armed only after the unwinder is loaded
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ZEB_RAW void *malloc(size_t size) {
    resolve();
    if (gRealMalloc == nullptr) return bootstrapAlloc(size);
    if (shouldFail()) return nullptr;
    return gRealMalloc(size);
}

extern "C" __attribute__((visibility("default"))) ZEB_RAW void *calloc(size_t count, size_t size) {
    resolve();
    if (gRealCalloc == nullptr) return bootstrapAlloc(count * size);  // zeroed: never handed out before
    if (shouldFail()) return nullptr;
    return gRealCalloc(count, size);
}

extern "C" __attribute__((visibility("default"))) ZEB_RAW void *realloc(void *block, size_t size) {
    resolve();
    if (gRealRealloc == nullptr || fromBootstrap(block)) {
        char *p = static_cast<char *>(bootstrapAlloc(size));
        if (p != nullptr && block != nullptr) {
            const char *from = static_cast<const char *>(block);
            size_t room = static_cast<size_t>(gBootstrap + sizeof gBootstrap - from);
            for (size_t i = 0; i < size && i < room; ++i) p[i] = from[i];
        }
        return p;
    }
    if (shouldFail()) return nullptr;
    return gRealRealloc(block, size);
}

extern "C" __attribute__((visibility("default"))) ZEB_RAW void free(void *block) {
    if (block == nullptr || fromBootstrap(block)) return;
    resolve();
    if (gRealFree != nullptr) gRealFree(block);
}

// LeakSanitizer's check, when the program runs under it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
// The dynamic loader's own blocks (name-service modules loaded by dlopen)
// are kept where the leak check does not look once they come through the
// interposed allocator: upstream's, not a leak of ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
    return "leak:_dl_map_object_deps\nleak:dl_open_worker\n";
}

namespace {

// ---- what the peer answers and the clean run expects --------------------------

const char *const kSessionId = "SID-FAULT";

std::string answer(int opCode) {
    switch (opCode) {
    case 4:
        return "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AUTH-0001</AuthCode><ErrMsg></ErrMsg>"
               "</RespAuthCode>";
    case 14:
        return "<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCode>CODE-0</AuthCode>"
               "<AuthCode>CODE-1</AuthCode><ErrMsg></ErrMsg><AuthCodeTotal>2</AuthCodeTotal>"
               "</RespAuthCodeList>";
    case 8:
        return "<RespLicGen><ErrorCode>0</ErrorCode><License TmplName=\"T1\">LIC-A</License>"
               "</RespLicGen>";
    default:
        return zebtest::queryAnswer(opCode);
    }
}

// The caller's records, made before arming so that the run itself
// allocates nothing of the test's.
struct Records {
    UserCredentials credentials = api::credentials();
    TemplateGroup group;
    ActivationInfo activation{ZEB_ACTIVATION_SIZE, 5, 3, 2030, 30, 2};
    AuthorizationList list;
    LockInfo lockInfo;
    GeneratedLicense licenses[2];
    LockSelectorInfo selector;
    CustomerReference reference;
    char code[64];
    char lastError[512];

    Records() {
        std::memset(&group, 0, sizeof group);
        group.size = sizeof group;
        std::strcpy(group.groupName, "Group1");
        group.templateCount = 1;
        KVDOzebInitLicenseAttributes(&group.templates[0]);
        group.templates[0].size = ZEB_TEMPLATE_SIZE;
        std::strcpy(group.templates[0].templateName, "T1");
        std::memset(&lockInfo, 0, sizeof lockInfo);
        lockInfo.size = ZEB_LOCK_INFO_NUMERIC_SIZE;
        lockInfo.serverLockCount = 1;
        lockInfo.serverLocks[0] = LockCode{4, 0x1F};
        std::memset(&reference, 0, sizeof reference);
        std::memcpy(reference.data, "cust-9", 6);
        reference.length = 6;
    }
};

// One run of every export. Each call gives a code; a success must carry the
// right result. Returns 0, or the number of the first wrong result.
int runExports(Records &r) {
    SessionHandle handle = 0;
    ResultCode rc = api::openSession(&handle, r.credentials);
    if (rc != ZEB_SUCCESS) return rc > 0 ? 0 : 1;

    int wrong = 0;
    LicenseAttributeValue value{};
    value.type = ATTR_TYPE_INTEGER;
    value.value.intValue = 5;
    int32_t id = ATTR_NUM_OF_KEYS;
    if (KVDOzebSetLicenseAttribute(&r.group.templates[0], &id, &value) != ZEB_SUCCESS) wrong = 2;
    LicenseAttributeValue back{};
    back.type = ATTR_TYPE_INTEGER;
    if (KVDOzebGetLicenseAttribute(&r.group.templates[0], &id, &back) == ZEB_SUCCESS &&
        back.value.intValue != 5)
        wrong = 3;

    std::memset(r.code, 0, sizeof r.code);
    int32_t codeLength = sizeof r.code;
    if (KVDOzebRequestAuthorization(handle, 0, &r.group, sizeof r.group, &r.activation,
                                    ZEB_ACTIVATION_SIZE, 1, "c", 1, r.code, &codeLength,
                                    &r.reference) == ZEB_SUCCESS &&
        std::strcmp(r.code, "AUTH-0001") != 0)
        wrong = 4;

    int32_t count = 20;
    if (KVDOzebGetAuthorizationList(handle, "cust-9", 6, &r.list, 0, &count, 0) == ZEB_SUCCESS &&
        (count != 2 || r.list.codeCount != 2 || std::strcmp(r.list.codes[1], "CODE-1") != 0))
        wrong = 5;

    int32_t licenseCount = 2;
    std::memset(r.licenses, 0, sizeof r.licenses);
    if (KVDOzebRequestLicenseGeneration(handle, "AUTH-0001", 9, 0, &r.lockInfo,
                                        ZEB_LOCK_INFO_NUMERIC_SIZE, "c", 1, r.licenses,
                                        &licenseCount, &r.reference) == ZEB_SUCCESS &&
        (licenseCount != 1 || std::strcmp(r.licenses[0].license, "LIC-A") != 0))
        wrong = 6;

    int32_t total = 0, inGroup = 0;
    if (KVDOzebGetLicenseCount(handle, "Group1", 6, &total, &inGroup, 0) == ZEB_SUCCESS &&
        (total != 12 || inGroup != 3))
        wrong = 7;

    std::memset(&r.selector, 0, sizeof r.selector);
    r.selector.size = ZEB_LOCK_SELECTOR_SIZE;
    int32_t selectorSize = ZEB_LOCK_SELECTOR_SIZE;
    if (KVDOzebRequestLockSelector(handle, "AUTH-0001", 9, 0, &r.selector, &selectorSize, 0) ==
            ZEB_SUCCESS &&
        r.selector.NumSubnets != 2)
        wrong = 8;

    int32_t activations = 0;
    if (KVDOzebRequestActivationCount(handle, "AUTH-0001", 9, &activations, 0) == ZEB_SUCCESS &&
        activations != 5)
        wrong = 9;

    KVDOzebGetLastErrorMessage(handle, r.lastError, sizeof r.lastError, 0);
    rc = KVDOzebCloseSession(handle);
    if (rc != ZEB_SUCCESS && rc != ZEB_CLEANUP_FAILED && rc <= 0) wrong = 10;
    return wrong;
}

// The same, where every call must succeed.
bool cleanRunSucceeds(Records &r) {
    SessionHandle handle = 0;
    ResultCode open = api::openSession(&handle, r.credentials);
    if (open != ZEB_SUCCESS) {
        std::fprintf(stderr, "open after the failure: %d\n", open);
        return false;
    }
    int32_t total = 0, inGroup = 0, activations = 0;
    bool ok = KVDOzebGetLicenseCount(handle, "Group1", 6, &total, &inGroup, 0) == ZEB_SUCCESS &&
              total == 12 && inGroup == 3 &&
              KVDOzebRequestActivationCount(handle, "AUTH-0001", 9, &activations, 0) == ZEB_SUCCESS &&
              activations == 5;
    ResultCode close = KVDOzebCloseSession(handle);
    int wrong = runExports(r);
    if (!ok || close != ZEB_SUCCESS || wrong != 0)
        std::fprintf(stderr, "after the failure: queries %s, close %d, exports %d\n", ok ? "right" : "wrong",
                     close, wrong);
    return ok && close == ZEB_SUCCESS && wrong == 0;
}

// ---- child processes --------------------------------------------------------

// Exit codes of a run.
enum RunExit {
    kRunOk = 0,
    kRunWrongResult = 20,
    kRunNotUsableAfter = 21,
    kRunLeak = 22,
    kRunCrash = 23,
    kRunOpenSslStuck = 24  // not usable after, because OpenSSL itself refuses to start again
};

int gCrashFd = 2;

void onCrash(int sig) {
    void *frames[64];
    int n = backtrace(frames, 64);
    char line[64];
    int len = std::snprintf(line, sizeof line, "signal %d; backtrace:\n", sig);
    if (len > 0) (void)!::write(gCrashFd, line, static_cast<size_t>(len));
    backtrace_symbols_fd(frames, n, gCrashFd);
    ::_exit(kRunCrash);
}

void catchCrashes() {
    void *warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not while allocations fail
    struct sigaction sa {};
    sa.sa_handler = onCrash;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE}) ::sigaction(sig, &sa, nullptr);
}

struct Outcome {
    long failAt;
    int status;          // exit code, or 100 + signal
    std::string report;  // what the child wrote to standard error
    bool timedOut = false;
};

// A child's exit code, or 100 + the signal that ended it.
int statusOf(const zebtest::ChildExit &end) { return end.exited ? end.code : 100 + end.signal; }

// Forks a child that arms the allocator to fail allocation failAt (0: none)
// and runs body; its standard error is collected.
template <class Body>
Outcome runChild(long failAt, Body body) {
    int err[2];
    if (::pipe(err) != 0) return {failAt, -1, "pipe"};
    zebtest::ChildProcess child([&] {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::close(err[1]);
        catchCrashes();
        return body(failAt);
    });
    ::close(err[1]);
    std::string report;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<size_t>(n));
    }
    ::close(err[0]);
    return {failAt, statusOf(child.wait()), report};
}

// Runs body(n) for every n in first..last in forked children, up to lanes
// at a time; lane k runs in folder k of lanes. A child that outlives
// limitSeconds is asked for its backtrace (SIGABRT) and then killed.
template <class Body>
std::vector<Outcome> runChildren(long first, long last, const std::vector<std::string> &folders,
                                 int limitSeconds, Body body) {
    struct Running {
        std::unique_ptr<zebtest::ChildProcess> process;  // killed and reaped should this go first
        int fd;
        size_t lane;
        Outcome outcome;
        std::chrono::steady_clock::time_point start;
        bool aborted = false;
    };
    std::vector<Outcome> done;
    std::vector<Running> running;
    std::vector<bool> busy(folders.size(), false);
    long next = first;
    while (next <= last || !running.empty()) {
        for (size_t lane = 0; lane < folders.size() && next <= last; ++lane) {
            if (busy[lane]) continue;
            int err[2];
            if (::pipe(err) != 0) return done;
            long n = next++;
            auto process = std::make_unique<zebtest::ChildProcess>([&]() -> int {
                ::dup2(err[1], 2);
                ::close(err[0]);
                ::close(err[1]);
                for (const Running &r : running) ::close(r.fd);
                if (::chdir(folders[lane].c_str()) != 0) return kRunNotUsableAfter;
                catchCrashes();
                return body(n);
            });
            ::close(err[1]);
            busy[lane] = true;
            running.push_back({std::move(process), err[0], lane, Outcome{n, -1, ""},
                               std::chrono::steady_clock::now()});
        }
        std::vector<pollfd> fds;
        for (const Running &r : running) fds.push_back({r.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 200);
        for (size_t i = 0; i < running.size();) {
            Running &r = running[i];
            bool finished = false;
            if (fds[i].revents != 0) {
                char buffer[4096];
                ssize_t got = ::read(r.fd, buffer, sizeof buffer);
                if (got > 0) r.outcome.report.append(buffer, static_cast<size_t>(got));
                else if (got == 0 || errno != EINTR) finished = true;
            }
            auto age = std::chrono::steady_clock::now() - r.start;
            if (!finished && age > std::chrono::seconds(limitSeconds) && !r.aborted) {
                r.aborted = true;
                r.outcome.timedOut = true;
                r.process->kill(SIGABRT);
            } else if (!finished && age > std::chrono::seconds(limitSeconds + 5)) {
                r.process->kill(SIGKILL);
            }
            if (!finished) {
                ++i;
                continue;
            }
            ::close(r.fd);
            r.outcome.status = statusOf(r.process->wait());
            busy[r.lane] = false;
            done.push_back(std::move(r.outcome));
            running.erase(running.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(i));
        }
    }
    return done;
}

void arm(long failAt) {
    __atomic_store_n(&gCount, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gFailAt, failAt, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gArmed, true, __ATOMIC_SEQ_CST);
}

long disarm() {
    __atomic_store_n(&gArmed, false, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&gCount, __ATOMIC_SEQ_CST);
}

// Whether the failed allocation was asked for inside OpenSSL's own set-up
// (its initialisation or a fetch of an algorithm).
bool failedInsideOpenSslSetUp() {
    for (int i = 0; i < gFailDepth; ++i) {
        Dl_info info{};
        if (dladdr(gFailFrames[i], &info) == 0 || info.dli_sname == nullptr) continue;
        for (const char *name : {"OPENSSL_init_crypto", "EVP_CIPHER_fetch", "EVP_MD_fetch"})
            if (std::strcmp(info.dli_sname, name) == 0) return true;
    }
    return false;
}

bool leaked() { return __lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0; }

// A run of the exports with allocation failAt failing; then the clean run.
int exportsRun(long failAt, long *allocations) {
    Records records;
    arm(failAt);
    int wrong = runExports(records);
    long made = disarm();
    if (allocations != nullptr) *allocations = made;
    if (failedInsideOpenSslSetUp()) std::fprintf(stderr, "the failed allocation was OpenSSL's, in its set-up\n");
    if (wrong != 0) {
        std::fprintf(stderr, "wrong result %d\n", wrong);
        return kRunWrongResult;
    }
    if (!cleanRunSucceeds(records)) {
        // OpenSSL keeps the outcome of a failed set-up for the rest of the
        // process: then no program of this process can use it again.
        if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
            std::fprintf(stderr, "OPENSSL_init_crypto fails for the rest of the process\n");
            return kRunOpenSslStuck;
        }
        EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        EVP_MD *digest = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        bool fetched = cipher != nullptr && digest != nullptr;
        EVP_CIPHER_free(cipher);
        EVP_MD_free(digest);
        if (!fetched) {
            std::fprintf(stderr, "OpenSSL's fetch fails for the rest of the process\n");
            return kRunOpenSslStuck;
        }
        std::fprintf(stderr, "library not usable after the failure\n");
        return kRunNotUsableAfter;
    }
    return leaked() ? kRunLeak : kRunOk;
}

// Whether the leak check's report names leaks, each of them made inside
// OpenSSL (its allocation stack passes through libcrypto): a leak of the
// library's own on the same run is never set apart with OpenSSL's.
bool everyLeakIsOpenSsls(const std::string &report) {
    const std::string mark = " leak of ";
    int leaks = 0;
    for (size_t at = report.find(mark); at != std::string::npos; ++leaks) {
        size_t next = report.find(mark, at + mark.size());
        size_t end = std::min(next, report.find("\n\n", at));
        if (report.substr(at, end == std::string::npos ? std::string::npos : end - at).find("libcrypto.so") ==
            std::string::npos)
            return false;
        at = next;
    }
    return leaks > 0;
}

// Which upstream fault a crash report shows, or "" for none.
std::string upstreamFault(const Outcome &o) {
    if (o.status == kRunOpenSslStuck) return "OpenSSL: a failed set-up (its initialisation or first fetch) is never retried in the process";
    if (o.status == kRunLeak && o.report.find("OpenSSL's, in its set-up") != std::string::npos &&
        everyLeakIsOpenSsls(o.report))
        return "OpenSSL: leaks what it made when an allocation fails in its set-up";
    if (o.status != kRunCrash && o.status < 100) return "";
    const std::string &r = o.report;
    bool inCrypto = r.find("libcrypto.so") != std::string::npos;
    if (inCrypto && (r.find("OPENSSL_init_crypto") != std::string::npos ||
                     r.find("_fetch") != std::string::npos || r.find("OSSL_PROVIDER") != std::string::npos))
        return "OpenSSL: allocation failure inside its own set-up";
    if (r.find("nss") != std::string::npos || r.find("getpw") != std::string::npos ||
        r.find("getaddrinfo") != std::string::npos)
        return o.timedOut ? "glibc: name-service code hangs after an allocation failure (a lock left taken)"
                          : "glibc: name-service code crashes or asserts after an allocation failure";
    return "";
}

// The scripted peer in a process of its own; stopped when this goes.
class PeerProcess {
public:
    PeerProcess() {
        int ports[2];
        if (::pipe(ports) != 0) return;
        process_ = std::make_unique<zebtest::ChildProcess>([&]() -> int {
            ::close(ports[0]);
            ScriptedPeer peer;
            peer.serveSession(api::kUser, api::kPassword, kSessionId, api::kServerSalt,
                              [](int opCode, const std::string &) { return answer(opCode); });
            int port = peer.port();
            (void)!::write(ports[1], &port, sizeof port);
            ::close(ports[1]);
            for (;;) ::pause();
        });
        ::close(ports[1]);
        if (::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ports[0]);
    }
    int port() const { return port_; }

private:
    std::unique_ptr<zebtest::ChildProcess> process_;  // killed and reaped when this goes
    int port_ = 0;
};

class WholeProcessFaults : public ::testing::Test {
protected:
    ScopedTempDir dir;
};

// OpenSSL's set-up as the library makes it, with no library at all: a bare
// OPENSSL_init_crypto and the fetch of the cipher and the digest, failing
// each of their allocations in turn. The crashes seen here are OpenSSL's
// own, which is why the library's runs below may list them apart.
int bareSetUp() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return 0;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_MD *digest = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    int ok = cipher != nullptr && digest != nullptr ? 1 : 0;
    EVP_CIPHER_free(cipher);
    EVP_MD_free(digest);
    return ok;
}

TEST_F(WholeProcessFaults, BareOpenSslSetUpUnderAllocationFailure) {
    Outcome clean = runChild(0, [](long) {
        arm(0);
        int ok = bareSetUp();
        long made = disarm();
        std::fprintf(stderr, "%ld", made);
        return ok == 1 ? 0 : 1;
    });
    ASSERT_EQ(clean.status, 0) << clean.report;
    long total = std::atol(clean.report.c_str());
    int crashes = 0, refusals = 0, stuck = 0;
    std::string first;
    for (long n = 1; n <= total; ++n) {
        Outcome o = runChild(n, [](long at) {
            arm(at);
            int ok = bareSetUp();
            disarm();
            if (ok == 1) return 0;
            // Refused: and refused again without any failing allocation.
            return bareSetUp() == 1 ? 1 : int{kRunOpenSslStuck};
        });
        EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == kRunOpenSslStuck || o.status == kRunCrash ||
                    o.status >= 100)
            << o.status;
        if (o.status == kRunOpenSslStuck) ++stuck;
        if (o.status == kRunCrash || o.status >= 100) {
            if (++crashes == 1) first = o.report;
            // What a bare set-up shows must be what the runs below set apart.
            EXPECT_EQ(upstreamFault(o), "OpenSSL: allocation failure inside its own set-up") << o.report;
        } else if (o.status == 1) {
            ++refusals;
        }
    }
    std::printf("OpenSSL's set-up: %ld allocations; failed in turn: %d refused and then worked, %d refused "
                "for good, %d crashed\n",
                total, refusals, stuck, crashes);
    if (crashes > 0) std::printf("first crash (upstream):\n%s\n", first.c_str());
}

TEST_F(WholeProcessFaults, EveryAllocationOfOpenEachOperationAndClose) {
    // Lanes of their own, each with a peer and a folder whose zebconfig.xml
    // points at it (a peer serves one session at a time).
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    size_t lanes = static_cast<size_t>(processors > 2 ? std::min<long>(processors / 2, 8) : 1);
    std::vector<std::unique_ptr<PeerProcess>> peers;
    std::vector<std::string> folders;
    for (size_t lane = 0; lane < lanes; ++lane) {
        peers.push_back(std::make_unique<PeerProcess>());
        ASSERT_NE(peers.back()->port(), 0);
        std::string folder = "lane" + std::to_string(lane);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        dir.writeFile(folder + "/zebconfig.xml",
                      "<configuration version=\"1\"><port>" + std::to_string(peers.back()->port()) +
                          "</port><timeout>1</timeout><trace>0</trace></configuration>");
        folders.push_back(dir.path() + "/" + folder);
    }

    std::vector<Outcome> clean = runChildren(0, 0, {folders[0]}, 60, [](long) {
        long made = 0;
        int code = exportsRun(0, &made);
        std::fprintf(stderr, "\nallocations=%ld\n", made);
        return code;
    });
    ASSERT_EQ(clean.size(), 1u);
    ASSERT_EQ(clean[0].status, kRunOk) << clean[0].report;
    size_t at = clean[0].report.rfind("allocations=");
    ASSERT_NE(at, std::string::npos) << clean[0].report;
    long total = std::atol(clean[0].report.c_str() + at + std::strlen("allocations="));
    ASSERT_GT(total, 0);

    // ZEB_FAULT_ONLY=n runs allocation n alone (to look into one failure).
    long first = 1, last = total + 2;
    if (const char *only = std::getenv("ZEB_FAULT_ONLY")) first = last = std::atol(only);
    std::vector<Outcome> outcomes =
        runChildren(first, last, folders, 20, [](long at) { return exportsRun(at, nullptr); });
    EXPECT_EQ(outcomes.size(), static_cast<size_t>(last - first + 1));
    std::map<std::string, std::vector<long>> upstream;
    std::map<std::string, std::string> upstreamTrace;
    std::map<int, int> codes;
    int failures = 0;
    for (const Outcome &o : outcomes) {
        if (o.status == kRunOk) continue;
        std::string fault = upstreamFault(o);
        if (!fault.empty()) {
            if (upstream[fault].empty()) upstreamTrace[fault] = o.report;
            upstream[fault].push_back(o.failAt);
            continue;
        }
        ++codes[o.status];
        if (++failures <= 5)
            ADD_FAILURE() << "allocation " << o.failAt << " of " << total << ": exit " << o.status
                          << (o.timedOut ? " (hung)" : "") << "\n" << o.report;
    }
    EXPECT_EQ(failures, 0);
    std::printf("%ld allocations in a clean run, each failed in turn, %zu lanes\n", total, lanes);
    for (const auto &[fault, runs] : upstream)
        std::printf("upstream, kept apart (%zu runs, first at allocation %ld): %s\n%s\n", runs.size(),
                    runs.front(), fault.c_str(), upstreamTrace[fault].c_str());
}

}  // namespace
