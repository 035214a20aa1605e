/*
 * Runs programs as child processes joined by pipes, with waits bounded by the monotonic clock.
 * runProgram sees its child through to the end and collects its output, while startZebServer
 * leaves its child running and hands back the pid and port. The pid must later go to
 * stopZebServer, which ends and reaps the child; a pid of 0 or less means there is nothing to
 * stop.
 */
#include "support/zebserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/protocol.h"

namespace bench {

int runProgram(const std::string &dir, const std::vector<std::string> &argv, const std::string *input,
               std::string *output, int timeoutSeconds) {
    int in[2], out[2];
    // O_CLOEXEC drops the pipe ends at execv, but the copies dup2 puts on 0 and 1 stay open.
    // Otherwise the child would hold a write end of its own input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent kept this write end open, read could not report the end of output.
    close(out[1]);
    if (input != nullptr && write(in[1], input->data(), input->size()) < 0) {
    }
    close(in[1]);
    int64_t end = bench::monotonicNs() + static_cast<int64_t>(timeoutSeconds) * 1000000000;
    char buffer[4096];
    for (;;) {
        // Recomputed each round, so the limit covers the whole run, not each read.
        int left = static_cast<int>((end - bench::monotonicNs()) / 1000000);
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ZebServer startZebServer(const std::string &dir, const std::string &path, const std::string &db) {
    ZebServer s;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return s;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // One log line per request: kept out of the figures' way.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(path.c_str(), path.c_str(), "--listen", "127.0.0.1:0", "--db", db.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    s.pid = pid;
    std::string text;
    int64_t end = bench::monotonicNs() + 20000000000LL;
    char buffer[256];
    // The line may arrive in pieces, so reading goes on until its newline.
    while (text.find('\n') == std::string::npos) {
        int left = static_cast<int>((end - bench::monotonicNs()) / 1000000);
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    // "port 4711" gives 4711. On failure pid stays set, so the child can still be stopped.
    if (std::sscanf(text.c_str(), "port %d", &s.port) != 1) s.port = 0;
    return s;
}

void stopZebServer(ZebServer &s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status;
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
            s.pid = -1;
            return;
        }
        usleep(50000);
    }
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

}  // namespace bench
