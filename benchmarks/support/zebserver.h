// zebserver and other programs as child processes of a benchmark.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Runs argv (an absolute path first) in the folder dir; standard input from
// input (when given), standard output into *output (when given); waits at
// most timeoutSeconds. The exit status, or -1.
int runProgram(const std::string &dir, const std::vector<std::string> &argv, const std::string *input,
               std::string *output, int timeoutSeconds);

struct ZebServer {
    pid_t pid = -1;
    int port = 0;  // 0: it did not start
};

// Starts zebserver (path) on 127.0.0.1 with a free port and the store db,
// in the folder dir, its log dropped; reads the port it prints.
ZebServer startZebServer(const std::string &dir, const std::string &path, const std::string &db);
// SIGTERM, then SIGKILL after 5 s.
void stopZebServer(ZebServer &server);

}  // namespace bench
