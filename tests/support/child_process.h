// Code run in a forked child process, for tests of what crosses processes
// (named mutexes, a dead holder, descriptors, signals).
//
// The child runs body and leaves with _exit(body()), skipping gtest's and
// the program's exit handlers; the parent waits for it, and a child still
// running when its owner goes is killed and reaped, so that no test leaves
// one behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace zebtest {

// How a child ended.
struct ChildExit {
    bool exited = false;  // by _exit: code holds its status
    int code = -1;
    int signal = 0;       // killed by this signal (0: not)
};

class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()> &body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child's copy of this object stays reachable until _exit:
            // its owner may hold it on the heap through a pointer not yet
            // stored, and a leak check run at the child's end (valgrind
            // follows forked children) must not count it as lost.
            running_ = this;
            ::_exit(body());
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void kill(int signal) const {
        if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
    }
    // Waits for the child to end (once; later calls give the same answer).
    ChildExit wait() {
        if (pid_ <= 0 || reaped_) return exit_;
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        reaped_ = true;
        if (got != pid_) return exit_;
        if (WIFEXITED(status)) {
            exit_.exited = true;
            exit_.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            exit_.signal = WTERMSIG(status);
        }
        return exit_;
    }

private:
    static inline ChildProcess *volatile running_ = nullptr;  // in the child only
    pid_t pid_ = -1;
    bool reaped_ = false;
    ChildExit exit_;
};

// Runs body in a child and returns its exit status (-1 when it could not be
// started or did not exit normally).
inline int runInChild(const std::function<int()> &body) {
    ChildProcess child(body);
    ChildExit end = child.wait();
    return end.exited ? end.code : -1;
}

}  // namespace zebtest
