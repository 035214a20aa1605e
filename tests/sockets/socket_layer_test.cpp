// The socket function table and its wrappers, against the system provider
// and against providers that lack functions or whose functions fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sockets/socket_layer.h"
#include "platform/codepage.h"
#include "platform/sockets.h"
#include "support/mutex_namespace.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/child_process.h"

namespace {

const zebtest::MutexNamespace *const kEnvironment = zebtest::addMutexNamespace("sockets_layer");

// The order counts: a test compares the recorded lookups with this array element by element, and
// another expects 24 of them. A name added to the table has to be added here at its place, and
// that number raised.
const char *const kAllNames[] = {
    "inet_addr",  "inet_ntoa",     "socket",        "closesocket",   "select",
    "setsockopt", "bind",          "sendto",        "recvfrom",      "send",
    "recv",       "listen",        "connect",       "htons",         "htonl",
    "ntohl",      "gethostname",   "gethostbyname", "gethostbyaddr", "WSAAsyncSelect",
    "WSAStartup", "WSACleanup",    "WSAGetLastError", "getsockopt"};

// A provider over the system's that can lack the library or some names, or
// put functions of the test in place of the system's.
struct Fake {
    // The provider is made of plain function pointers without a context argument, so the state is
    // static and shared by all tests of the process. The fixture clears it before each one.
    static inline bool available = true;
    static inline int opens = 0;
    static inline int closes = 0;
    static inline std::vector<std::string> lookups;
    static inline std::set<std::string> missing;
    static inline std::map<std::string, ZebSocketProc> replaced;

    // A refused attempt is counted as well, which lets the tests tell a retried load from one that
    // was not tried.
    static bool open() {
        ++opens;
        return available;
    }
    // The name is recorded before anything is decided, so names reported as missing are in the
    // list too. A name that is both missing and replaced counts as missing.
    static ZebSocketProc lookup(const char *name) {
        lookups.push_back(name);
        if (missing.count(name) != 0) return nullptr;
        auto it = replaced.find(name);
        return it != replaced.end() ? it->second : zebSystemSocketLookup(name);
    }
    static void close() { ++closes; }
    static void reset() {
        available = true;
        opens = closes = 0;
        lookups.clear();
        missing.clear();
        replaced.clear();
    }
};
const ZebSocketProvider kFake = {Fake::open, Fake::lookup, Fake::close};

class SocketLayer : public ::testing::Test {
protected:
    // Reset follows the unload so that a close counted while unloading does not show up in the
    // test's own numbers.
    void SetUp() override {
        wZEBUnloadSocketLibrary();
        Fake::reset();
        zebSetSocketProvider(&kFake);
    }
    // The library is released while the fake that opened it is still set; only then does null
    // bring back the system's provider. The code page is process-wide as well, so a test that
    // changed it must not leave it to the next.
    void TearDown() override {
        wZEBUnloadSocketLibrary();
        zebSetSocketProvider(nullptr);
        zebSetCodePage(ZEB_CP_UTF8);
    }
};

// Owns both ends of a connected stream pair. A test that closes an end itself must set it to -1,
// or the destructor closes that number a second time, when it may already belong to another file.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Splits a log into the texts after each "] " header, up to the next blank line followed by "[".
// For "[h] a\n\n[h] b" the first header ends at 2 and the text at 5, giving "a"; the search goes
// on from 5 and "b" runs to the end of the log. A "] " inside an entry is skipped, since the
// search resumes only at the entry's end.
std::vector<std::string> traceEntries(const std::string &log) {
    std::vector<std::string> entries;
    for (size_t at = log.find("] "); at != std::string::npos; at = log.find("] ", at)) {
        size_t end = log.find("\n\n[", at);
        entries.push_back(log.substr(at + 2, end == std::string::npos ? end : end - at - 2));
        at = end;
    }
    return entries;
}

// ---- Loading -------------------------------------------------------------

TEST_F(SocketLayer, MissingFunctionsGiveTheirFailureValues) {
    for (const char *name : kAllNames) Fake::missing.insert(name);
    // The load fails although the library opened, and it does not stop at the first missing name:
    // all 24 are asked for.
    EXPECT_EQ(wZEBLoadSocketLibrary(), ZEB_SOCKET_LOAD_FAILED);
    EXPECT_EQ(Fake::lookups, std::vector<std::string>(std::begin(kAllNames), std::end(kAllNames)));

    Pair pair;
    char buffer[8] = {};
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    // Descriptor, buffer and lengths are usable ones, so the failures of the receiving calls below
    // come from the empty entries and not from a check of the arguments.
    int addressLength = sizeof address;
    ZebFdSet set;
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(pair.fd[0], &set);
    struct timeval zero {};
    ZebWsaData data{};

    EXPECT_EQ(TKN_inet_addr("10.1.2.3"), 0xFFFFFFFFu);
    EXPECT_EQ(TKN_inet_ntoa(address.sin_addr), nullptr);
    EXPECT_EQ(TKN_socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(TKN_closesocket(pair.fd[0]), -1);
    EXPECT_TRUE(isOpen(pair.fd[0]));  // nothing was called
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &zero), -1);
    EXPECT_EQ(TKN_sendto(pair.fd[0], "x", 1, 0, nullptr, 0), -1);
    EXPECT_EQ(TKN_recvfrom(pair.fd[0], buffer, sizeof buffer, 0,
                           reinterpret_cast<struct sockaddr *>(&address), &addressLength),
              -1);
    EXPECT_EQ(TKN_send(pair.fd[0], "x", 1, 0), -1);
    EXPECT_EQ(TKN_recv(pair.fd[0], buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(TKN_connect(pair.fd[0], reinterpret_cast<struct sockaddr *>(&address), sizeof address), -1);
    int option = 0;
    int optionLength = sizeof option;
    EXPECT_EQ(TKN_setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDTIMEO, buffer, 0), -1);
    EXPECT_EQ(TKN_getsockopt(pair.fd[0], SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&option),
                             &optionLength), -1);
    // Zero is the failure value here, so a caller cannot tell it from the conversion of port 0.
    EXPECT_EQ(TKN_htons(0x1234), 0);
    EXPECT_EQ(TKN_gethostname(buffer, sizeof buffer), -1);
    EXPECT_EQ(TKN_gethostbyname("localhost"), nullptr);
    EXPECT_EQ(TKN_WSAStartup(0x0101, &data), -1);
    EXPECT_EQ(TKN_WSACleanup(), -1);
    EXPECT_EQ(Fake::opens, 1);  // loaded once; the entries stay empty
}

TEST_F(SocketLayer, AMissingLibraryIsTriedAgainByEveryWrapper) {
    Fake::available = false;
    EXPECT_EQ(wZEBLoadSocketLibrary(), ZEB_SOCKET_LOAD_FAILED);
    EXPECT_EQ(Fake::opens, 1);
    EXPECT_EQ(TKN_socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(TKN_htons(80), 0);
    EXPECT_EQ(TKN_gethostbyname("localhost"), nullptr);
    // One attempt by the explicit load and one by each of the three wrappers. None got as far as a
    // lookup, because the library has to open first.
    EXPECT_EQ(Fake::opens, 4);
    EXPECT_TRUE(Fake::lookups.empty());
    EXPECT_EQ(wZEBUnloadSocketLibrary(), 0);
    EXPECT_EQ(Fake::closes, 0);  // never loaded, nothing to release

    // Once it is there, the next wrapper loads it and works.
    Fake::available = true;
    // Recovery needs no explicit load: the fifth attempt opens the library, fills the table and
    // serves this same call.
    EXPECT_EQ(TKN_htons(0x1234), htons(0x1234));
    EXPECT_EQ(Fake::opens, 5);
}

// The replacement is a plain function pointer and cannot capture, so its counter is global and
// each test that uses it must set it to zero first.
int gHtonsCalls = 0;
uint16_t countingHtons(uint16_t value) {
    ++gHtonsCalls;
    return htons(value);
}

// The entries of an unloaded library are kept; a reload that fails must not
// call them (they would belong to a library that is gone).
TEST_F(SocketLayer, AFailedReloadCallsNoEntryOfTheUnloadedLibrary) {
    gHtonsCalls = 0;
    Fake::replaced["htons"] = zebSocketProc(static_cast<ZebSockHtonsFn>(countingHtons));
    wZEBLoadSocketLibrary();  // its status stays -2 once an earlier load lacked a name
    EXPECT_EQ(TKN_htons(80), htons(80));
    EXPECT_EQ(gHtonsCalls, 1);
    EXPECT_EQ(wZEBUnloadSocketLibrary(), 0);

    Fake::available = false;
    Pair pair;
    // The old entry would have returned the converted port and raised the counter. The zero and
    // the unchanged count together show that it was not called.
    EXPECT_EQ(TKN_htons(80), 0);
    EXPECT_EQ(gHtonsCalls, 1);
    EXPECT_EQ(TKN_socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(TKN_closesocket(pair.fd[0]), -1);
    EXPECT_TRUE(isOpen(pair.fd[0]));
    EXPECT_EQ(TKN_inet_addr("10.1.2.3"), 0xFFFFFFFFu);
    EXPECT_EQ(TKN_gethostbyname("localhost"), nullptr);
    EXPECT_EQ(TKN_WSACleanup(), -1);
    // After the first load, htons, socket, closesocket, inet_addr, gethostbyname and WSACleanup
    // each tried once: 1 + 6 = 7.
    EXPECT_EQ(Fake::opens, 7);  // the first load and one try per wrapper call

    Fake::available = true;
    EXPECT_EQ(TKN_htons(80), htons(80));
    // The successful reload looked the name up again and found the replacement, hence the second
    // counted call.
    EXPECT_EQ(gHtonsCalls, 2);
}

TEST_F(SocketLayer, AMissingLookedUpOnlyEntryFailsTheLoadButNotTheOthers) {
    Fake::missing = {"WSAAsyncSelect"};
    // The status speaks for the table as a whole. The entries that were found are still filled in,
    // so the socket calls below work in spite of the failure.
    EXPECT_EQ(wZEBLoadSocketLibrary(), ZEB_SOCKET_LOAD_FAILED);
    int fd = TKN_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(TKN_closesocket(fd), 0);

    // Nothing sets the status back, not even a complete library.
    Fake::missing.clear();
    wZEBUnloadSocketLibrary();
    // The failed status lasts for the life of the process, so tests that share it cannot expect a
    // load to return 0, whatever ran before them. The check for a complete load therefore runs in
    // a process of its own.
    EXPECT_EQ(wZEBLoadSocketLibrary(), ZEB_SOCKET_LOAD_FAILED);
}

int gStartups = 0;
uint16_t gStartupVersion = 0;
// Stands in for the start-up entry, which gets the requested version and a place for the highest
// one. The wrapper is expected to carry both into the caller's data.
int countingStartup(uint16_t version, uint16_t *highVersion) {
    ++gStartups;
    gStartupVersion = version;
    *highVersion = 0x0202;
    return 0;
}

TEST_F(SocketLayer, StartsOnEveryLoadAndLooksUpOnce) {
    gStartups = 0;
    Fake::replaced["WSAStartup"] = zebSocketProc(static_cast<ZebSockStartupFn>(countingStartup));
    wZEBLoadSocketLibrary();
    wZEBLoadSocketLibrary();
    // The second load finds the library open, so it neither opens it nor looks anything up again,
    // but it does start the sockets once more.
    EXPECT_EQ(gStartups, 2);
    EXPECT_EQ(gStartupVersion, 0x0101);
    EXPECT_EQ(Fake::opens, 1);
    EXPECT_EQ(Fake::lookups.size(), 24u);

    ZebWsaData data{};
    EXPECT_EQ(wZEBStartSockets(), 0);
    EXPECT_EQ(gStartups, 3);
    EXPECT_EQ(TKN_WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.version, 0x0101);
    EXPECT_EQ(data.highVersion, 0x0202);

    // Unloading releases the library; the next wrapper loads it again.
    EXPECT_EQ(wZEBUnloadSocketLibrary(), 0);
    EXPECT_EQ(Fake::closes, 1);
    // A second unload succeeds without releasing anything, so opens and closes stay balanced.
    EXPECT_EQ(wZEBUnloadSocketLibrary(), 0);
    EXPECT_EQ(Fake::closes, 1);
    EXPECT_EQ(TKN_htons(1), htons(1));
    EXPECT_EQ(Fake::opens, 2);
    // Two explicit loads, wZEBStartSockets, TKN_WSAStartup and the reload made by TKN_htons add up
    // to five.
    EXPECT_EQ(gStartups, 5);
}

// Uses no fixture, since its set-up would install the fake in place of the system's provider.
TEST(SocketLayerFresh, TheSystemLibraryLoadsCompletely) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process: no earlier load
    // The steps depend on their order: the load opens the library and starts it once, the cleanup
    // takes the count back to 0, and the unload closes it. The first step that differs ends the
    // chain, and the parent sees only the exit code.
    EXPECT_EXIT(
        {
            bool ok = !zebSystemSocketIsOpen() && zebSystemSocketStartups() == 0 &&
                      wZEBLoadSocketLibrary() == 0 && zebSystemSocketIsOpen() &&
                      zebSystemSocketStartups() == 1 && TKN_WSACleanup() == 0 &&
                      zebSystemSocketStartups() == 0 && wZEBUnloadSocketLibrary() == 0 &&
                      !zebSystemSocketIsOpen();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Calls passed on -----------------------------------------------------

struct RecvCall {
    int socket;
    size_t length;
    int flags;
};
RecvCall gRecv;
// Returns 7 whatever length was asked for, so a test can tell that the result was passed on and
// not worked out from the arguments.
ssize_t recordingRecv(int socket, void *, size_t length, int flags) {
    gRecv = {socket, length, flags};
    return 7;
}
int gSendCalls = 0;
ssize_t resetSend(int, const void *, size_t, int) {
    ++gSendCalls;
    errno = ECONNRESET;
    return -1;
}

TEST_F(SocketLayer, PassesArgumentsAndResultsOnUnchanged) {
    Fake::replaced["recv"] = zebSocketProc(static_cast<ZebSockRecvFn>(recordingRecv));
    Fake::replaced["send"] = zebSocketProc(static_cast<ZebSockSendFn>(resetSend));
    char buffer[100];
    // The number 42 need not be an open socket, because recv and send are both replaced here.
    EXPECT_EQ(TKN_recv(42, buffer, 100, MSG_PEEK), 7);
    EXPECT_EQ(gRecv.socket, 42);
    EXPECT_EQ(gRecv.length, 100u);
    EXPECT_EQ(gRecv.flags, MSG_PEEK);

    gSendCalls = 0;
    errno = 0;
    EXPECT_EQ(TKN_send(42, "abc", 3, 0), -1);
    // The wrapper must not disturb errno after the call, since it is the caller's only way to
    // learn why the send failed.
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(gSendCalls, 1);

    // A negative length never reaches the system (it would be read as huge).
    errno = 0;
    EXPECT_EQ(TKN_send(42, "abc", -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gSendCalls, 1);
    // The replacement would have returned 7, so -1 can only come from the wrapper's own check of
    // the length.
    EXPECT_EQ(TKN_recv(42, buffer, -2, 0), -1);
    EXPECT_EQ(TKN_sendto(42, "abc", -1, 0, nullptr, 0), -1);
    int fromLength = -1;
    EXPECT_EQ(TKN_recvfrom(42, buffer, 10, 0, nullptr, &fromLength), -1);
    EXPECT_EQ(TKN_connect(42, nullptr, -1), -1);
}

// The options that bound a connect and tell its outcome reach the system.
TEST_F(SocketLayer, SocketOptionsAreSetAndRead) {
    int fd = TKN_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 3);
    struct timeval bound = {3, 0};
    EXPECT_EQ(TKN_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&bound),
                             sizeof bound),
              0);
    struct timeval read {};
    // The wrapper takes the length as an int and writes the size back into it, so it has to be set
    // again before each read.
    int length = sizeof read;
    EXPECT_EQ(TKN_getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char *>(&read), &length), 0);
    EXPECT_EQ(read.tv_sec, 3);
    EXPECT_EQ(length, static_cast<int>(sizeof read));
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int error = -1;
    length = sizeof error;
    EXPECT_EQ(TKN_getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length), 0);
    EXPECT_EQ(error, 0);
    // Negative or missing lengths never reach the system.
    length = -1;
    EXPECT_EQ(TKN_getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length), -1);
    EXPECT_EQ(TKN_getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), nullptr), -1);
    EXPECT_EQ(TKN_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&bound), -1), -1);
    EXPECT_EQ(TKN_closesocket(fd), 0);
}

TEST_F(SocketLayer, AddressConversions) {
    EXPECT_EQ(TKN_inet_addr("10.1.2.3"), inet_addr("10.1.2.3"));
    EXPECT_EQ(TKN_inet_addr("1.2.3.256"), 0xFFFFFFFFu);
    EXPECT_EQ(TKN_inet_addr("host"), 0xFFFFFFFFu);
    EXPECT_EQ(TKN_inet_addr(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(TKN_htons(0x1234), htons(0x1234));

    struct in_addr address {};
    address.s_addr = inet_addr("192.168.10.254");
    const char *text = TKN_inet_ntoa(address);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "192.168.10.254");
    address.s_addr = 0xFFFFFFFFu;
    EXPECT_STREQ(TKN_inet_ntoa(address), "255.255.255.255");

    // Each thread has its own text.
    const char *other = nullptr;
    std::thread([&] {
        struct in_addr a {};
        a.s_addr = inet_addr("1.2.3.4");
        // The other thread's text is read only inside that thread, because its storage need not
        // outlast it. After the join just the pointer value is compared.
        other = TKN_inet_ntoa(a);
        EXPECT_STREQ(other, "1.2.3.4");
    }).join();
    EXPECT_NE(other, text);
    EXPECT_STREQ(text, "255.255.255.255");
}

// ---- Sockets -------------------------------------------------------------

TEST_F(SocketLayer, SocketsAreCloseOnExec) {
    int fd = TKN_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 3);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(TKN_closesocket(fd), 0);
    EXPECT_FALSE(isOpen(fd));
}

TEST_F(SocketLayer, SocketsNeverTakeTheStandardDescriptors) {
    // Runs in a child because it gives up the standard descriptors. With 0, 1 and 2 closed, the
    // system hands out the lowest free number, so a plain socket call would return 0. The exit
    // code tells the outcomes apart: 1 for a low number, 2 for a missing close-on-exec flag, 3 for
    // a standard descriptor left open.
    EXPECT_EQ(zebtest::runInChild([] {
                  ::close(0);
                  ::close(1);
                  ::close(2);
                  int fd = TKN_socket(AF_INET, SOCK_STREAM, 0);
                  return fd < 3                                     ? 1
                         : (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0 ? 2
                         : isOpen(0) || isOpen(1) || isOpen(2)       ? 3  // the low one was closed
                                                                    : 0;
              }),
              0);
}

// A connected loopback pair: client from TKN_socket/TKN_connect.
struct Loopback {
    int client = -1;
    int server = -1;
    // Binds to port 0 so that the system picks a free one, then reads the choice back into the
    // same address for the connect. A single thread is enough: the connection is completed from
    // the listener's queue before accept takes it. The listener can be closed afterwards without
    // touching the accepted link.
    bool make() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bool ok = listener >= 0 &&
                  ::bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length) == 0;
        client = ok ? TKN_socket(AF_INET, SOCK_STREAM, 0) : -1;
        ok = ok && client >= 0 &&
             TKN_connect(client, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        server = ok ? ::accept(listener, nullptr, nullptr) : -1;
        if (listener >= 0) ::close(listener);
        return ok && server >= 0;
    }
    ~Loopback() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

// Sends until the closed peer's reset makes the send fail.
int sendUntilRefused(bool datagramCall, int socket) {
    for (int i = 0; i < 200; ++i) {
        // On a connected socket, sendto with a null address goes to the peer, as send does, so
        // both wrappers can share the loop.
        int rc = datagramCall ? TKN_sendto(socket, "data", 4, 0, nullptr, 0) : TKN_send(socket, "data", 4, 0);
        if (rc < 0) return errno;
        usleep(1000);
    }
    return 0;
}

TEST_F(SocketLayer, SendingToAClosedPeerDoesNotKillTheProcess) {
    for (bool datagramCall : {false, true}) {
        // A SIGPIPE would end the process, so the sends run in a child. It restores the default
        // action first, because an ignored signal inherited from the parent would hide the
        // problem. Exit code 10 means the link could not be made, 11 that the send ended with
        // another error or none.
        zebtest::ChildProcess child([&] {
            ::signal(SIGPIPE, SIG_DFL);
            Loopback link;
            if (!link.make()) return 10;
            ::close(link.server);
            // Keeps the destructor from closing the number again.
            link.server = -1;
            int error = sendUntilRefused(datagramCall, link.client);
            return error == EPIPE || error == ECONNRESET ? 0 : 11;
        });
        ASSERT_TRUE(child.started());
        const zebtest::ChildExit end = child.wait();
        EXPECT_EQ(end.signal, 0) << "signal " << end.signal;
        EXPECT_TRUE(end.exited && end.code == 0)
            << (datagramCall ? "sendto " : "send ") << end.code;
    }
}

TEST_F(SocketLayer, SendAndReceiveOverLoopback) {
    Loopback link;
    ASSERT_TRUE(link.make());
    EXPECT_EQ(TKN_send(link.client, "hello", 5, 0), 5);
    char buffer[16] = {};
    EXPECT_EQ(::recv(link.server, buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(::send(link.server, "back", 4, 0), 4);
    // Without this the four bytes received would land on the old "hello" and read as "backo".
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(TKN_recv(link.client, buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "back");
}

// ---- Select --------------------------------------------------------------

TEST_F(SocketLayer, SelectTracesEveryCallEvenWithoutItsEntry) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    Fake::missing = {"select"};
    struct timeval zero {};
    ZebFdSet set;
    ZEB_FD_ZERO(&set);
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &zero), -1);
    // An empty entry stays empty while the library is loaded, so select becomes available again
    // only through a new load.
    wZEBUnloadSocketLibrary();
    Fake::missing.clear();
    // With an empty set and a zero time-out there is nothing to wait for, and 0 is the regular
    // result.
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &zero), 0);
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    EXPECT_EQ(traceEntries(dir.readFile("zebtrace.log")),
              (std::vector<std::string>{"TKN_select()\n", "TKN_select()\n"}));
}

struct OpenFileLimit {
    struct rlimit saved {};
    bool raised = false;
    // The flag is set only when the limit was really changed, so the destructor leaves an already
    // sufficient limit alone. A hard limit below the wanted value is taken as a refusal, which
    // lets the test skip instead of fail.
    bool raise(rlim_t wanted) {
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
        if (saved.rlim_cur >= wanted) return true;
        if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < wanted) return false;
        // Copying the old values keeps the hard limit as it was, so the soft one can be put back
        // later.
        struct rlimit more = saved;
        more.rlim_cur = wanted;
        raised = ::setrlimit(RLIMIT_NOFILE, &more) == 0;
        return raised;
    }
    ~OpenFileLimit() {
        if (raised) ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

TEST_F(SocketLayer, SelectWaitsOnDescriptorsAbove1024) {
    // The system's own fd_set ends at descriptor 1023, so 1500 can be waited on only if the
    // wrapper does not go through it. The set used here lists descriptors in an array with a
    // count, which bounds how many it holds and not how large they are.
    constexpr int kHigh = 1500;
    OpenFileLimit limit;
    if (!limit.raise(kHigh + 100)) GTEST_SKIP() << "cannot raise the open file limit";
    Pair pair;
    // A duplicate puts the same socket at the high number, so there is no need to open 1500 files.
    ASSERT_EQ(::dup2(pair.fd[0], kHigh), kHigh);
    Pair idle;

    ZebFdSet set;
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(idle.fd[0], &set);
    ZEB_FD_SET(kHigh, &set);
    struct timeval wait {2, 0};
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    // Both descriptors were in the set, but the idle one has nothing to read, so it is taken out
    // and the count drops from 2 to 1.
    EXPECT_EQ(TKN_select(kHigh + 1, &set, nullptr, nullptr, &wait), 1);
    EXPECT_EQ(set.fd_count, 1u);
    EXPECT_TRUE(ZEB_FD_ISSET(kHigh, &set));

    // Drained: the wait ends by time-out with an empty set.
    char byte;
    ASSERT_EQ(::read(kHigh, &byte, 1), 1);
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(kHigh, &set);
    struct timeval shortWait {0, 20000};
    EXPECT_EQ(TKN_select(kHigh + 1, &set, nullptr, nullptr, &shortWait), 0);
    EXPECT_EQ(set.fd_count, 0u);

    // Writable and readable at once: one per set.
    ASSERT_EQ(::write(pair.fd[1], "y", 1), 1);
    ZebFdSet readable, writable;
    ZEB_FD_ZERO(&readable);
    ZEB_FD_ZERO(&writable);
    ZEB_FD_SET(kHigh, &readable);
    ZEB_FD_SET(kHigh, &writable);
    // The first argument is 0 although the descriptor is 1500, so it does not limit the wait. The
    // result counts a descriptor once for each set it is ready in, here 2.
    EXPECT_EQ(TKN_select(0, &readable, &writable, nullptr, &wait), 2);
    ::close(kHigh);
}

TEST_F(SocketLayer, SelectReportsPeerCloseAsReadable) {
    Pair pair;
    ::close(pair.fd[1]);
    pair.fd[1] = -1;
    ZebFdSet set;
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(pair.fd[0], &set);
    struct timeval wait {1, 0};
    // End of file counts as readable, because a read would return at once.
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &wait), 1);
    EXPECT_TRUE(ZEB_FD_ISSET(pair.fd[0], &set));
}

TEST_F(SocketLayer, SelectFailures) {
    Pair pair;
    struct timeval wait {0, 1000};
    ZebFdSet set;

    // A descriptor that is not open.
    int closed = ::dup(pair.fd[0]);
    ::close(closed);
    // The number was handed out by dup and closed again, so it is a valid value that no open file
    // holds.
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(closed, &set);
    errno = 0;
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &wait), -1);
    EXPECT_EQ(errno, EBADF);

    // A negative time-out.
    struct timeval negative {-1, 0};
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(pair.fd[0], &set);
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &negative), -1);
    EXPECT_EQ(errno, EINVAL);

    // A set whose count is beyond its array is read no further than the array.
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    ZEB_FD_ZERO(&set);
    // Each slot is filled with the same readable descriptor. Repeats are counted separately, so
    // the result equals the capacity of the array, and the count of 100000 is brought down to it.
    for (int i = 0; i < ZEB_FD_SETSIZE; ++i) set.fd_array[i] = pair.fd[0];
    set.fd_count = 100000;
    EXPECT_EQ(TKN_select(0, &set, nullptr, nullptr, &wait), ZEB_FD_SETSIZE);
    EXPECT_EQ(set.fd_count, static_cast<uint32_t>(ZEB_FD_SETSIZE));
}

// The body is empty, but a handler has to exist: the default action of SIGUSR1 would end the
// process, and an ignored signal would not interrupt the wait.
void onSignal(int) {}

TEST_F(SocketLayer, SelectInterruptedBySignalSaysEintr) {
    struct sigaction action {}, saved {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
    Pair pair;
    ZebFdSet set;
    ZEB_FD_ZERO(&set);
    ZEB_FD_SET(pair.fd[0], &set);
    struct timeval wait {5, 0};
    // The signal is aimed at this thread, because one sent to the process could be delivered to
    // another thread and leave the wait undisturbed.
    pthread_t waiter = ::pthread_self();
    std::thread signaller([waiter] {
        // Gives the wait time to begin. A signal that came before it would be handled too early,
        // and the call would run for its full five seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::pthread_kill(waiter, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    int rc = TKN_select(0, &set, nullptr, nullptr, &wait);
    // Saved at once, since the join and the restored handler below may change errno.
    int error = errno;
    // The join must come before the old action is restored, or a late signal could meet the
    // default action and end the process.
    signaller.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EINTR);
    // Four seconds is well past the signal at 100 ms and still short of the five-second time-out,
    // so the bound tells the two endings apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// ---- Host names ----------------------------------------------------------

TEST_F(SocketLayer, HostEntryOfLocalhost) {
    struct hostent *entry = TKN_gethostbyname("localhost");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    ASSERT_NE(entry->h_name, nullptr);
    ASSERT_NE(entry->h_aliases, nullptr);
    // The alias list is present but empty, so callers can walk it without testing the pointer
    // first.
    EXPECT_EQ(entry->h_aliases[0], nullptr);
    bool loopback = false;
    int count = 0;
    for (; entry->h_addr_list[count] != nullptr; ++count) {
        struct in_addr address {};
        // Copied because the list holds char pointers, which promise no alignment for an in_addr.
        std::memcpy(&address, entry->h_addr_list[count], 4);
        if (address.s_addr == htonl(INADDR_LOOPBACK)) loopback = true;
    }
    EXPECT_GE(count, 1);
    EXPECT_TRUE(loopback);
    EXPECT_EQ(TKN_gethostbyname(nullptr), nullptr);
}

std::string gAskedName;
int gAskedMax = 0;
int gAnswerCount = 0;
int fakeResolve(const char *name, char *canonical, size_t canonicalSize, struct in_addr *addresses,
                int max) {
    gAskedName = name;
    gAskedMax = max;
    std::snprintf(canonical, canonicalSize, "canonical.example");
    int n = gAnswerCount < max ? gAnswerCount : max;
    for (int i = 0; i < n; ++i) addresses[i].s_addr = htonl(0x0A000001u + static_cast<uint32_t>(i));
    return n;
}

TEST_F(SocketLayer, HostEntryIsBoundedAndTheNameConverted) {
    Fake::replaced["gethostbyname"] = zebSocketProc(static_cast<ZebSockGethostbynameFn>(fakeResolve));

    // More than the entry can hold: the wrapper offers room for at most 16, and all the room it
    // offers must come back in the list, ended by a null.
    gAnswerCount = 40;
    struct hostent *entry = TKN_gethostbyname("many");
    ASSERT_NE(entry, nullptr);
    EXPECT_LE(gAskedMax, 16);
    int count = 0;
    while (entry->h_addr_list[count] != nullptr) ++count;
    EXPECT_EQ(count, gAskedMax);
    EXPECT_STREQ(entry->h_name, "canonical.example");
    struct in_addr first {};
    std::memcpy(&first, entry->h_addr_list[0], 4);
    EXPECT_EQ(first.s_addr, htonl(0x0A000001u));  // the resolver's order

    // A resolver that finds nothing gives a null entry, not one with an empty address list.
    gAnswerCount = 0;
    EXPECT_EQ(TKN_gethostbyname("nowhere"), nullptr);

    // UTF-8 in, the narrow code page out, at most 127 characters.
    gAnswerCount = 1;
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    // The two UTF-8 bytes C3 A9 reach the resolver as the single byte E9, so five bytes become
    // four.
    ASSERT_NE(TKN_gethostbyname("caf\xc3\xa9"), nullptr);
    EXPECT_EQ(gAskedName, "caf\xe9");
    zebSetCodePage(ZEB_CP_UTF8);
    // The long name is cut and still looked up, not refused. The temporary string lives until the
    // call returns, and the resolver keeps its own copy.
    ASSERT_NE(TKN_gethostbyname(std::string(300, 'a').c_str()), nullptr);
    EXPECT_LE(gAskedName.size(), 127u);

    // Each thread has its own entry.
    struct hostent *mine = TKN_gethostbyname("one");
    // Only the pointer values are compared after the join, as the other thread's entry may be gone
    // by then.
    struct hostent *theirs = nullptr;
    std::thread([&] { theirs = TKN_gethostbyname("two"); }).join();
    EXPECT_NE(mine, theirs);
}

TEST_F(SocketLayer, HostNameOfThisMachine) {
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    char name[256];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(TKN_gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, expected);

    // One byte has room for the terminator alone, so the name cannot fit and the call fails
    // instead of returning an empty name.
    char tiny[1] = {'x'};
    EXPECT_EQ(TKN_gethostname(tiny, 1), -1);
    EXPECT_EQ(TKN_gethostname(name, 0), -1);
    EXPECT_EQ(TKN_gethostname(name, -3), -1);
    EXPECT_EQ(TKN_gethostname(nullptr, 10), -1);
}

TEST_F(SocketLayer, StartUpAndCleanupAreCounted) {
    // Set-up has already unloaded the library, so the load below goes to the system's provider,
    // whose start-up count is read here.
    zebSetSocketProvider(nullptr);
    wZEBLoadSocketLibrary();
    // Measured instead of assumed, because the load has started the sockets itself and earlier
    // tests may have left start-ups outstanding.
    int before = zebSystemSocketStartups();
    ZebWsaData data;
    // The filler leaves no zero byte behind, so the terminators found in both texts must have been
    // written by the start-up.
    std::memset(&data, 'x', sizeof data);
    EXPECT_EQ(TKN_WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(zebSystemSocketStartups(), before + 1);
    EXPECT_EQ(data.version, 0x0101);
    EXPECT_EQ(data.highVersion, 0x0202);
    EXPECT_NE(std::memchr(data.description, '\0', sizeof data.description), nullptr);
    EXPECT_NE(std::memchr(data.systemStatus, '\0', sizeof data.systemStatus), nullptr);
    EXPECT_EQ(TKN_WSACleanup(), 0);
    EXPECT_EQ(zebSystemSocketStartups(), before);
    while (zebSystemSocketStartups() > 0) TKN_WSACleanup();
    EXPECT_EQ(TKN_WSACleanup(), -1);  // none outstanding
}

}  // namespace
