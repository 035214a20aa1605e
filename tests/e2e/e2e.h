// End-to-end tests: the shared library's exports against the real zebserver
// on an ephemeral loopback port, each test in its own folder with its own
// zebconfig.xml and store.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dwipapi32w.h"
#include "support/tempdir.h"
#include "support/zebserver_process.h"

namespace e2e {

// SetUp() stores this user and credentials() defaults to it, so a plain open() signs in once
// start() has run. A test of another user passes its own values to both addUser() and
// credentials().
inline const char *const kUser = "alice";
inline const char *const kPassword = "s3cret!";

// Taken in UTC, so the local time zone cannot shift the year around New Year. tm_year counts from
// 1900, so 130 gives 2030.
inline int currentYear() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

inline UserCredentials credentials(const std::string &user = kUser, const std::string &password = kPassword,
                                   const std::string &type = "basic") {
    UserCredentials c;
    // The zeroing also ends the texts: each copy below stops one byte short of its field, so a
    // longer text is cut and the last byte stays zero.
    std::memset(&c, 0, sizeof c);
    c.size = ZEB_CREDENTIALS_SIZE;
    std::strncpy(c.authnType, type.c_str(), sizeof c.authnType - 1);
    std::strncpy(c.userId, user.c_str(), sizeof c.userId - 1);
    std::strncpy(c.password, password.c_str(), sizeof c.password - 1);
    return c;
}

// A template group on the heap (it is about 150 kB).
struct Group {
    // Owned through a pointer, so a Group can be returned by value but not copied. The block stays
    // where it is when the Group moves.
    std::unique_ptr<TemplateGroup> g{new TemplateGroup};
    explicit Group(const std::string &name = "Group1") {
        // Zeroing starts templateCount at 0, which add() relies on, and ends the name copied
        // below. The size is also what authorize() passes as the length of the group.
        std::memset(g.get(), 0, sizeof *g);
        g->size = sizeof *g;
        std::strncpy(g->groupName, name.c_str(), sizeof g->groupName - 1);
    }
    // Adds a template; returns it for attributes.
    LicenseAttributes &add(const std::string &name) {
        // The first call fills templates[0] and leaves the count at 1. The reference points into
        // the heap block, so it stays valid through later calls of add().
        LicenseAttributes &t = g->templates[g->templateCount++];
        KVDOzebInitLicenseAttributes(&t);
        // Size and name are set after the initialiser has run, so nothing it writes to these
        // fields remains.
        t.size = ZEB_TEMPLATE_SIZE;
        std::strncpy(t.templateName, name.c_str(), sizeof t.templateName - 1);
        return t;
    }
};

// A failed ASSERT leaves only this helper: the test is marked as failed, but its caller goes on.
inline void setInt(LicenseAttributes &t, int32_t id, int32_t value) {
    LicenseAttributeValue v;
    std::memset(&v, 0, sizeof v);
    v.type = ATTR_TYPE_INTEGER;
    v.value.intValue = value;
    ASSERT_EQ(KVDOzebSetLicenseAttribute(&t, &id, &v), ZEB_SUCCESS);
}

inline void setText(LicenseAttributes &t, int32_t id, const std::string &text, int32_t index = 0) {
    LicenseAttributeValue v;
    std::memset(&v, 0, sizeof v);
    v.type = ATTR_TYPE_STRING;
    // The index tells apart several texts under one attribute, as with the secret texts at 0 and
    // 1. Attributes with a single text leave it at 0.
    v.index = index;
    std::strncpy(v.value.stringValue, text.c_str(), sizeof v.value.stringValue - 1);
    ASSERT_EQ(KVDOzebSetLicenseAttribute(&t, &id, &v), ZEB_SUCCESS);
}

inline ActivationInfo terms(int day, int month, int year, int duration, int count) {
    // The values are matched to the fields by position, so their order must follow the struct.
    // terms(1, 6, 2030, 30, 5) is a window from 1 June 2030 for 30 days with 5 activations.
    return ActivationInfo{ZEB_ACTIVATION_SIZE, day, month, year, duration, count};
}

inline CustomerReference customer(const std::string &text) {
    CustomerReference r;
    std::memset(&r, 0, sizeof r);
    // The reference is counted, not terminated: "cust-42" gives length 7. The text has to fit the
    // data field, as it is copied at its full length.
    r.length = static_cast<int32_t>(text.size());
    std::memcpy(r.data, text.data(), text.size());
    return r;
}

// Numeric lock codes: server codes then client codes, each (criteria, code).
inline LockInfo lockInfo(const std::vector<std::pair<int, unsigned>> &servers,
                         const std::vector<std::pair<int, unsigned>> &clients = {}, int sites = 0) {
    LockInfo l;
    std::memset(&l, 0, sizeof l);
    l.size = ZEB_LOCK_INFO_NUMERIC_SIZE;
    l.serverLockCount = static_cast<int32_t>(servers.size());
    // The entries keep the order of the list. {{0x7, 0x10}} gives one server lock with criteria
    // 0x7 and code 0x10, and an empty list leaves the count at 0.
    for (size_t i = 0; i < servers.size(); ++i) l.serverLocks[i] = LockCode{servers[i].first, servers[i].second};
    l.clientLockCount = static_cast<int32_t>(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) l.clientLocks[i] = LockCode{clients[i].first, clients[i].second};
    l.siteLicenseCount = sites;
    // At most seven site texts are written, each with its index in it so that they differ. The
    // added 1 copies the terminator too.
    for (int i = 0; i < sites && i < 7; ++i) {
        const std::string site = "10.0." + std::to_string(i) + ".0";
        std::memcpy(l.siteLicenses[i], site.c_str(), site.size() + 1);
    }
    return l;
}

// A folder with a store holding the user alice, a zebconfig.xml for the
// server, and the server itself.
class ServerTest : public ::testing::Test {
protected:
    // The user goes into the store before any server runs. No server is started here, because each
    // test chooses its own options for start().
    void SetUp() override { addUser(kUser, kPassword); }
    void TearDown() override {
        // The session is closed while the server can still answer. The result is not checked here,
        // unlike in close().
        if (open_) KVDOzebCloseSession(session_);
        stopServer();
    }

    // Stops the server; it must end cleanly (exit status 0: no crash, and
    // under ThreadSanitizer no report).
    void stopServer() {
        // Without a running process there is no exit status to judge, so only the object is
        // dropped. This lets start() call stopServer() on first use.
        if (!server_ || server_->pid() <= 0) {
            server_.reset();
            return;
        }
        // This is a wait status, not an exit code, hence the macros below. The log is read only if
        // the check fails.
        const int status = server_->stop();
        server_.reset();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log();
    }

    std::string db() const { return dir_.path() + "/zebserver.db"; }
    std::string log() const { return dir_.readFile("server.log"); }

    CommandResult zebserver(const std::vector<std::string> &args, const std::string &input = "",
                            const std::vector<std::string> &env = {}) const {
        // Waits for the command to end, so it suits commands such as user and verify. The server
        // that keeps running is started by start().
        return runCommand(ZEBSERVER_PATH, args, dir_.path(), input, env);
    }

    void addUser(const std::string &name, const std::string &password, const std::string &type = "basic") {
        // The password goes in as a line of standard input, since the command refuses it as an
        // option.
        CommandResult r = zebserver({"user", "add", name, "--db", db(), "--authn-type", type}, password + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Starts (or restarts) the server with extra options and points the
    // library at it.
    void start(const std::vector<std::string> &extra = {}, int timeoutMinutes = 1) {
        // The old server goes first, and the new one gets the same store, so a second start() acts
        // as a restart with its data kept.
        stopServer();
        std::vector<std::string> args = {"--db", db()};
        args.insert(args.end(), extra.begin(), extra.end());
        // Two threads are the default only when the test names no number, so the option is never
        // given twice.
        if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) {
            args.push_back("--threads");
            args.push_back("2");
        }
        server_ = std::make_unique<ZebServerProcess>(ZEBSERVER_PATH, args, dir_.path(),
                                                     dir_.path() + "/server.log");
        ASSERT_TRUE(server_->started()) << log();
        // The port is known only once the server has started, so the configuration is written
        // last, and again at each restart.
        writeConfig(server_->port(), timeoutMinutes);
    }

    void writeConfig(int port, int timeoutMinutes) {
        dir_.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" + std::to_string(port) +
                                            "</port><timeout>" + std::to_string(timeoutMinutes) +
                                            "</timeout><trace>0</trace></configuration>");
    }

    ResultCode open(const UserCredentials &c = credentials()) {
        // The library keeps one session per process, so an earlier one is closed before the next
        // is opened.
        if (open_) {
            KVDOzebCloseSession(session_);
            open_ = false;
        }
        ResultCode rc = KVDOzebOpenSession("127.0.0.1", 9, &c, "en-US", 5, &session_, 0);
        // Set only on success, so that neither close() nor TearDown() closes a handle from a
        // refused opening.
        open_ = rc == ZEB_SUCCESS;
        return rc;
    }

    void close() {
        if (open_) {
            EXPECT_EQ(KVDOzebCloseSession(session_), ZEB_SUCCESS);
        }
        // Cleared even if the close failed, so TearDown() does not try it again. Without an open
        // session the call does nothing.
        open_ = false;
    }

    std::string lastError() {
        // One byte more than the length passed on, and zeroed, so the text is terminated even if
        // all 512 are filled.
        char text[513] = {0};
        KVDOzebGetLastErrorMessage(session_, text, 512, 0);
        return text;
    }

    // An authorization for group; the code, or "" with the result in *rc.
    std::string authorize(const Group &group, ActivationInfo activation, ResultCode *rc = nullptr,
                          const CustomerReference *ref = nullptr, const std::string &comment = "e2e") {
        char code[513] = {0};
        const int32_t length = 512;
        ResultCode r = KVDOzebRequestAuthorization(session_, 0, group.g.get(), group.g->size, &activation,
                                                   sizeof activation, 1, comment.c_str(),
                                                   static_cast<int32_t>(comment.size()), code, &length, ref);
        // A caller that passes rc expects a possible refusal and judges it itself. Without rc, a
        // refusal fails the test here with the library's message.
        if (rc) {
            *rc = r;
        } else {
            EXPECT_EQ(r, ZEB_SUCCESS) << lastError();
        }
        return r == ZEB_SUCCESS ? code : "";
    }

    ResultCode generate(const std::string &code, const LockInfo &locks, std::vector<GeneratedLicense> *out,
                        int capacity = 40) {
        // Blank entries give the library room for capacity licences. count goes in as that room
        // and comes back as the number made.
        out->assign(static_cast<size_t>(capacity), GeneratedLicense{});
        int32_t count = capacity;
        ResultCode rc = KVDOzebRequestLicenseGeneration(session_, code.c_str(), static_cast<int32_t>(code.size()),
                                                        0, &locks, sizeof locks, "", 0, out->data(), &count,
                                                        nullptr);
        // Only a success shortens the list. After a refusal it still has capacity entries, so
        // callers must look at the result before the size.
        if (rc == ZEB_SUCCESS) out->resize(static_cast<size_t>(count));
        return rc;
    }

    ResultCode activationCount(const std::string &code, int32_t *count) {
        return KVDOzebRequestActivationCount(session_, code.c_str(), static_cast<int32_t>(code.size()), count, 0);
    }

    // Declared before server_ and so destroyed after it: the server object is gone before the
    // folder it works in.
    ScopedTempDir dir_;
    std::unique_ptr<ZebServerProcess> server_;
    SessionHandle session_ = 0;
    bool open_ = false;
};

}  // namespace e2e
