// Runs the real zebserver for end-to-end tests: start it on an ephemeral
// loopback port (--listen 127.0.0.1:0), read the "port N" line it prints on
// standard output once listening, stop it with SIGTERM and wait for it.
// Its standard error (the log) goes to a file of the caller's choosing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ZebServerProcess {
public:
    // binary: path of zebserver; args: after "--listen 127.0.0.1:0" (for
    // example {"--db", "z.db"}); dir: its working directory; logPath: where
    // its standard error goes ("" for the test's own).
    ZebServerProcess(const std::string &binary, const std::vector<std::string> &args,
                     const std::string &dir, const std::string &logPath = "");
    ~ZebServerProcess();  // stops it if still running
    ZebServerProcess(const ZebServerProcess &) = delete;
    ZebServerProcess &operator=(const ZebServerProcess &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // SIGTERM (or the given signal), then waits at most timeoutMs; returns
    // the exit status (as from waitpid), or -1 when it had to be killed.
    int stop(int signal = 15, int timeoutMs = 10000);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int stdoutFd_ = -1;
};

// Runs binary with args to its end in dir, input on its standard input and
// extra environment entries ("NAME=value"); returns its exit code (-1 when
// it could not be run or was killed after timeoutMs) with what it wrote.
struct CommandResult {
    int exitCode = -1;
    std::string out, err;
};
CommandResult runCommand(const std::string &binary, const std::vector<std::string> &args,
                         const std::string &dir, const std::string &input = "",
                         const std::vector<std::string> &env = {}, int timeoutMs = 30000);
