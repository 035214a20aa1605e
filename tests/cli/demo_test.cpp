// scripts/demo on this build's zeb and zebserver: the whole flow, step by
// step, and no server or folder left behind however it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/zebserver_process.h"

#if defined(ZEB_DEMO_SCRIPT) && defined(ZEB_SERVER_BIN)

namespace {

std::vector<std::string> demoEnvironment() {
    return {std::string("ZEB_DEMO_ZEB=") + ZEB_CLI, std::string("ZEB_DEMO_ZEBSERVER=") + ZEB_SERVER_BIN};
}

// The server's pid and the demo's folder, from the line the demo prints once
// the server listens.
struct Started {
    pid_t pid = -1;
    std::string folder;
};
Started startedLine(const std::string &out) {
    std::smatch m;
    static const std::regex line(R"(zebserver \(pid ([0-9]+)\) listening on 127\.0\.0\.1:[0-9]+, in (\S+) \()");
    if (!std::regex_search(out, m, line)) return {};
    return {static_cast<pid_t>(std::stol(m[1].str())), m[2].str()};
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
bool folderGone(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

TEST(Demo, RunsTheWholeFlowStepByStepAndStopsTheServer) {
    ScopedTempDir dir;
    CommandResult r = runCommand(ZEB_DEMO_SCRIPT, {}, dir.path(), "", demoEnvironment(), 180000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Every step, in the order of the flow.
    const char *const steps[] = {
        "listening on 127.0.0.1:",
        "authorization code: ",
        "1 of 1 authorization codes of ACME:",
        "server locks: 1 (required criteria",
        "client locks: 2 (required criteria",
        "2 licences:\n  Office-Server: ZL1.",
        "  Office-Client: ZL1.",
        "valid licence",
        "licences: 2 in all, 2 of group Office",
        "activations: 1",
        "zeb generate: 20024 server error: The lock codes do not satisfy the lock selector.",
        "zeb exited with status 1",
        "nothing is left running",
    };
    size_t at = 0;
    for (const char *step : steps) {
        size_t found = r.out.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << r.out;
        at = found;
    }
    Started started = startedLine(r.out);
    ASSERT_GT(started.pid, 0) << r.out;
    EXPECT_TRUE(processGone(started.pid)) << "zebserver " << started.pid << " still runs";
    EXPECT_TRUE(folderGone(started.folder)) << started.folder;
}

// One run of the demo, sent signal (to its whole process group when toGroup,
// as a terminal sends Ctrl-C) once its server listens.
struct Interrupted {
    Started started;
    bool ended = false;
    int status = 0;  // as from waitpid
    std::string seen;
};
Interrupted runInterrupted(const std::string &dir, int signal, bool toGroup) {
    Interrupted run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> env = demoEnvironment();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], 1);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        for (std::string &e : env) ::putenv(e.data());
        ::execl(ZEB_DEMO_SCRIPT, ZEB_DEMO_SCRIPT, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }
    ::setpgid(pid, pid);  // whichever of the two runs first

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (run.started.pid <= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[1024];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.seen.append(buffer, static_cast<size_t>(n));
        run.started = startedLine(run.seen);
    }
    if (run.started.pid > 0) ::kill(toGroup ? -pid : pid, signal);

    // The demo waits at most 10 s for its server before it kills it.
    pid_t got = 0;
    for (int i = 0; i < 600 && got == 0; ++i) {
        got = ::waitpid(pid, &run.status, WNOHANG);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.ended = got == pid;
    if (got == 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    ::close(out[0]);
    return run;
}

TEST(Demo, AnInterruptedDemoStopsItsServerAndRemovesItsFolder) {
    struct Case {
        int signal;
        bool toGroup;
        int status;
    } cases[] = {{SIGINT, true, 130}, {SIGTERM, false, 143}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signal);
        ScopedTempDir dir;
        Interrupted run;
        // A demo that ran to its end before the signal came proves nothing:
        // run it again (the rest of the flow takes a fraction of a second).
        for (int attempt = 0; attempt < 5; ++attempt) {
            run = runInterrupted(dir.path(), c.signal, c.toGroup);
            if (!(run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)) break;
        }
        ASSERT_GT(run.started.pid, 0) << run.seen;
        ASSERT_TRUE(run.ended) << "the demo did not end";
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == c.status) << run.status;
        EXPECT_TRUE(processGone(run.started.pid)) << "zebserver " << run.started.pid << " still runs";
        if (!processGone(run.started.pid)) ::kill(run.started.pid, SIGKILL);
        EXPECT_TRUE(folderGone(run.started.folder)) << run.started.folder;
    }
}

}  // namespace

#endif
