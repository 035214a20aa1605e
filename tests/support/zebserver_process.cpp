/*
 * Runs programs as child processes in two ways. The class starts a server, learns its port from
 * the first line of its standard output, and keeps the child until stop or the destructor ends it.
 * runCommand feeds input to a program, collects both output streams under one deadline and returns
 * them with the exit code. Both prepare the argument array before forking and reap the child
 * through waitFor, which kills one that outlives its time.
 */
#include "support/zebserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The result points into storage, so storage must stay alive and unchanged until execv has run;
// the closing null marks the end of the list.
std::vector<char *> argv(const std::string &binary, const std::vector<std::string> &args,
                         std::vector<std::string> *storage) {
    storage->clear();
    storage->push_back(binary);
    storage->insert(storage->end(), args.begin(), args.end());
    std::vector<char *> out;
    for (std::string &s : *storage) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Returns the raw wait status, not an exit code, or -1 on error or timeout. It polls every 5 ms
// because waitpid takes no time limit, and after SIGKILL it waits once more so that no zombie
// remains.
int waitFor(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

ZebServerProcess::ZebServerProcess(const std::string &binary, const std::vector<std::string> &args,
                                   const std::string &dir, const std::string &logPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // Port 0 makes the system pick a free port, so servers running in parallel do not collide.
    std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> storage;
    std::vector<char *> av = argv(binary, all, &storage);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        if (!logPath.empty()) {
            // Opened before chdir, so a relative logPath is resolved against the caller's
            // directory; O_APPEND keeps what earlier runs wrote.
            int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (log >= 0) ::dup2(log, 2);
        }
        // The change comes before execv, so a relative binary path containing a slash is looked up
        // from dir.
        if (::chdir(dir.c_str()) != 0) _exit(126);
        ::execv(binary.c_str(), av.data());
        // _exit skips the exit handlers and static destructors that the child copied from the test
        // process.
        _exit(127);
    }
    ::close(out[1]);
    stdoutFd_ = out[0];
    if (pid_ < 0) return;
    // Read "port N\n" within ten seconds.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading one byte at a time leaves everything after the newline in the pipe. A child that
    // exits early closes its end, so read returns 0 and the wait ends before the deadline.
    while (line.find('\n') == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p = {stdoutFd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char c;
        ssize_t n = ::read(stdoutFd_, &c, 1);
        if (n <= 0) break;
        line += c;
    }
    // For "port 40123" the digits start at offset 5, giving 40123; with any other line port_ keeps
    // its initial value.
    if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

ZebServerProcess::~ZebServerProcess() {
    if (pid_ > 0) stop(SIGTERM);
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

int ZebServerProcess::stop(int signal, int timeoutMs) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = waitFor(pid_, timeoutMs);
    // Forgetting the pid makes a second stop, or the destructor, a no-op, so a number the system
    // has since reused is not signalled.
    pid_ = -1;
    return status;
}

CommandResult runCommand(const std::string &binary, const std::vector<std::string> &args,
                         const std::string &dir, const std::string &input,
                         const std::vector<std::string> &env, int timeoutMs) {
    CommandResult result;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
    std::vector<std::string> storage;
    std::vector<char *> av = argv(binary, args, &storage);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (::chdir(dir.c_str()) != 0) _exit(126);
        ::unsetenv("ZEB_PASSWORD");
        // Applied after the unset, so env can supply ZEB_PASSWORD itself. putenv keeps the pointer
        // instead of copying, and the strings live until execv.
        for (const std::string &e : env) ::putenv(const_cast<char *>(e.c_str()));
        ::execv(binary.c_str(), av.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) return result;
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
    ::close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    // Both streams are drained together, since a child blocked on one full pipe would never finish
    // the other.
    while (outOpen || errOpen) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p[2] = {{out[0], static_cast<short>(outOpen ? POLLIN : 0), 0},
                       {err[0], static_cast<short>(errOpen ? POLLIN : 0), 0}};
        if (::poll(p, 2, left) <= 0) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive without POLLIN once the writer is gone; the read then returns 0
            // and marks the stream closed.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(i == 0 ? out[0] : err[0], buffer, sizeof buffer);
            if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
            else (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    // With the deadline used up, 1 ms is still passed; waitFor checks the child before the clock,
    // so one that has already exited keeps its status.
    int status = waitFor(pid, left > 0 ? left : 1);
    // A child ended by a signal reports -1, the same as a timeout.
    result.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
