// Concurrent clients for the end-to-end tests. The library keeps one
// session per process, so each client is a forked process of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dwipapi32w.h"
#include "support/child_process.h"

namespace e2e {

// Forks one client per folder (each holding the zebconfig.xml of its
// server). Every client opens its session as `who` there, waits until all
// have been started, runs `body` once on its session and closes it; so the
// bodies run at once. Returns how many clients gave each result (a failed
// open counts as its code negated). A client that reports nothing fails the
// test; each ends itself after a minute.
inline std::map<int32_t, int> runClientProcesses(const std::vector<std::string> &folders,
                                                 const UserCredentials &who,
                                                 const std::function<int32_t(SessionHandle)> &body) {
    std::map<int32_t, int> outcomes;
    int results[2], start[2];
    if (pipe(results) != 0) {
        ADD_FAILURE() << "pipe";
        return outcomes;
    }
    if (pipe(start) != 0) {
        ADD_FAILURE() << "pipe";
        close(results[0]);
        close(results[1]);
        return outcomes;
    }
    // Each child is killed and reaped should its owner go first.
    std::vector<std::unique_ptr<zebtest::ChildProcess>> children;
    for (const std::string &folder : folders) {
        auto child = std::make_unique<zebtest::ChildProcess>([&]() -> int {
            alarm(60);
            close(results[0]);
            close(start[1]);
            SessionHandle session = 0;
            int32_t rc = chdir(folder.c_str()) == 0
                             ? KVDOzebOpenSession("127.0.0.1", 9, &who, "en-US", 5, &session, 0)
                             : ZEB_FAILED;
            char byte;
            while (read(start[0], &byte, 1) > 0) {
            }  // end of file: the parent has started every client
            if (rc == ZEB_SUCCESS) {
                rc = body(session);
                KVDOzebCloseSession(session);
            } else {
                rc = -rc;
            }
            // A write of four bytes to a pipe is atomic.
            return write(results[1], &rc, sizeof rc) == sizeof rc ? 0 : 1;
        });
        if (!child->started()) ADD_FAILURE() << "fork";
        else children.push_back(std::move(child));
    }
    close(results[1]);
    close(start[0]);
    close(start[1]);
    int32_t rc;
    while (read(results[0], &rc, sizeof rc) == sizeof rc) ++outcomes[rc];
    close(results[0]);
    for (const auto &child : children) {
        const zebtest::ChildExit end = child->wait();
        EXPECT_TRUE(end.exited && end.code == 0) << "a client did not report";
    }
    return outcomes;
}

}  // namespace e2e
