// Gives a test program its own named-mutex namespace (parallel test
// processes must not share mutexes) and removes the program's shared-memory
// objects when it ends, since the library never unlinks them.
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"

class MutexNamespace : public ::testing::Environment {
public:
    explicit MutexNamespace(const std::string &tag) : tag_(tag) {}

    void SetUp() override {
        owner_ = ::getpid();
        prefix_ = tag_ + std::to_string(owner_) + ".";
        zebSetMutexNamespace(prefix_.c_str());
    }

    void TearDown() override {
        if (::getpid() != owner_) return;
        DIR *dir = ::opendir("/dev/shm");
        if (dir == nullptr) return;
        while (struct dirent *e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind(prefix_, 0) == 0) ::shm_unlink(("/" + name).c_str());
        }
        ::closedir(dir);
    }

    // The shared-memory name under which the library keeps mutex name.
    std::string shmName(const std::string &name) const {
        return "/" + prefix_ + name + "." + std::to_string(::geteuid());
    }

private:
    std::string tag_;
    std::string prefix_;
    pid_t owner_ = 0;
};

// Runs body in a forked child and returns its exit status (-1 when it did
// not exit normally). The child leaves with _exit, skipping gtest's exit.
inline int runInChild(const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
