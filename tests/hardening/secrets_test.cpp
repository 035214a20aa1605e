// Secrets never reach a log: with the library's trace at level 2, a run of
// every export against zebserver with a canary password and canary Secret
// texts leaves none of the password, its digest P, the client proof, the
// session key or the Secret texts in zebtrace.log or in the server's log,
// raw, in hexadecimal or in base64. The opening travels in plain text: a
// relay between the two records it, so that the test knows the proof and
// the salts and can derive the session key as both sides do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/canaries.h"
#include "e2e/e2e.h"
#include "support/vectors.h"

namespace {

// Relays one connection at a time between a client and the server on
// serverPort, keeping what the client sent first and what came back.
class Relay {
public:
    explicit Relay(int serverPort) : serverPort_(serverPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::string fromClient() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return up_;
    }
    std::string fromServer() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return down_;
    }

private:
    void run() {
        while (!stop_) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(serverPort_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) pump(client, server);
            ::close(server);
            ::close(client);
        }
    }
    void pump(int client, int server) {
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0) return;
            if (stop_) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    (i == 0 ? up_ : down_).append(buffer, static_cast<size_t>(n));
                }
                if (::send(i == 0 ? server : client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string up_, down_;
};

std::string hex(const std::string &bytes, bool upper) {
    static const char *lower = "0123456789abcdef", *capital = "0123456789ABCDEF";
    const char *digits = upper ? capital : lower;
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string between(const std::string &text, const std::string &open, const std::string &close) {
    size_t at = text.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    size_t end = text.find(close, at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

struct Secret {
    std::string what;
    std::string bytes;
};

// Every form in which bytes may show: as they are, hexadecimal and base64.
std::vector<std::pair<std::string, std::string>> forms(const Secret &s) {
    return {{s.what + " raw", s.bytes},
            {s.what + " hex", hex(s.bytes, false)},
            {s.what + " HEX", hex(s.bytes, true)},
            {s.what + " base64", base64(s.bytes)}};
}

using e2e::kCanaryPassword;
using e2e::kCanarySecrets;

class Secrets : public e2e::ServerTest {
protected:
    void SetUp() override { addUser("canary", kCanaryPassword); }

    void traceAtLevelTwo(int port) {
        dir_.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" + std::to_string(port) +
                                            "</port><timeout>1</timeout><trace>2</trace></configuration>");
    }
};

TEST_F(Secrets, NoSecretInEitherLogAfterEveryExport) {
    start({"--now", "2030-06-15"});  // the authorization below is within its window
    Relay relay(server_->port());
    traceAtLevelTwo(relay.port());
    const UserCredentials who = e2e::credentials("canary", kCanaryPassword);
    ASSERT_EQ(open(who), ZEB_SUCCESS) << log();

    // Every export, with the canary Secret texts in a template.
    e2e::Group group;
    LicenseAttributes &t = e2e::addCanaryTemplate(group);
    LicenseAttributeValue value{};
    int32_t id = ATTR_SECRET_INFO;
    value.type = ATTR_TYPE_STRING;
    EXPECT_EQ(KVDOzebGetLicenseAttribute(&t, &id, &value), ZEB_SUCCESS);
    const CustomerReference ref = e2e::customer("canary-customer");
    const std::string code = authorize(group, e2e::terms(1, 6, 2030, 60, 5), nullptr, &ref);
    ASSERT_FALSE(code.empty()) << lastError();
    AuthorizationList list{};
    int32_t count = 20;
    EXPECT_EQ(KVDOzebGetAuthorizationList(session_, ref.data, ref.length, &list, 0, &count, 0), ZEB_SUCCESS);
    LockSelectorInfo selector{};
    selector.size = ZEB_LOCK_SELECTOR_SIZE;
    int32_t selectorSize = ZEB_LOCK_SELECTOR_SIZE;
    EXPECT_EQ(KVDOzebRequestLockSelector(session_, code.c_str(), static_cast<int32_t>(code.size()), 0, &selector,
                                         &selectorSize, 0),
              ZEB_SUCCESS)
        << lastError();
    std::vector<GeneratedLicense> licenses;
    EXPECT_EQ(generate(code, e2e::lockInfo({{4, 0x1F}}), &licenses), ZEB_SUCCESS) << lastError();
    int32_t total = 0, inGroup = 0, activations = 0;
    EXPECT_EQ(KVDOzebGetLicenseCount(session_, "Group1", 6, &total, &inGroup, 0), ZEB_SUCCESS);
    EXPECT_EQ(activationCount(code, &activations), ZEB_SUCCESS);
    // A refused request, so that an error text is traced and read back.
    EXPECT_NE(activationCount("NO-SUCH-CODE", &activations), ZEB_SUCCESS);
    (void)lastError();
    close();
    stopServer();

    // What the opening showed on the wire, and what both sides derived.
    const std::string up = relay.fromClient(), down = relay.fromServer();
    const std::string salt1 = between(up, "<Salt1>", "</Salt1>");
    const std::string proof = between(up, "<Hash>", "</Hash>");
    const std::string salt2 = between(down, "<Salt2>", "</Salt2>");
    ASSERT_FALSE(salt1.empty()) << up.substr(0, 400);
    ASSERT_FALSE(proof.empty());
    ASSERT_FALSE(salt2.empty()) << down.substr(0, 400);
    const std::string digest = sha1(kCanaryPassword);
    const std::string p = base64(digest);
    ASSERT_EQ(proof, base64(sha1("canary" + p + salt1))) << "the relay saw another opening";
    const std::string key = sha1("canary" + p + salt1 + salt2).substr(0, 16);

    std::vector<Secret> secrets = {
        {"password", kCanaryPassword}, {"P", p},           {"P's digest", digest},
        {"client proof", proof},       {"proof's digest", sha1("canary" + p + salt1)},
        {"session key", key},          {kCanarySecrets[0], kCanarySecrets[0]},
        {kCanarySecrets[1], kCanarySecrets[1]},
    };
    const std::string trace = dir_.readFile("zebtrace.log");
    const std::string serverLog = log();
    ASSERT_NE(trace.find("vZEBRequestAuthorization()"), std::string::npos) << "the trace ran";
    ASSERT_NE(trace.find("vZEBGetLicenseCount("), std::string::npos) << trace.substr(0, 6000);
    for (const Secret &s : secrets) {
        for (const auto &[what, text] : forms(s)) {
            EXPECT_EQ(trace.find(text), std::string::npos) << what << " in zebtrace.log";
            EXPECT_EQ(serverLog.find(text), std::string::npos) << what << " in the server's log";
        }
    }
}

}  // namespace
