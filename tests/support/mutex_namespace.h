// A named-mutex namespace of its own for each test program, and the removal
// of the program's named objects when it ends.
//
// Test programs run in parallel processes and must not share (and stall)
// each other's named mutexes, and the library never removes its objects, so
// every program that creates named mutexes registers once, at namespace
// scope of one of its files:
//
//     zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("core_table");
//
// The namespace "<tag><pid>." is set before the first test. The objects of
// the namespace are removed when the process exits normally (std::exit
// included, as in a death-test child, which has a namespace of its own);
// a forked child that leaves with _exit removes nothing.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"

namespace zebtest {

namespace detail {

// The namespace whose objects go at exit, and the process that owns it.
inline char gExitPrefix[128];
inline pid_t gExitOwner = 0;

// The folder of the process's named objects ("" when there is none).
inline std::string objectFolder() {
    char folder[4096];
    return zebMutexFolder(folder, sizeof folder) ? std::string(folder) : std::string();
}

inline void removeNamespaceObjects() {
    if (gExitPrefix[0] == '\0' || ::getpid() != gExitOwner) return;
    std::string folder = objectFolder();
    DIR *dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    size_t prefixLength = std::strlen(gExitPrefix);
    while (struct dirent *entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, gExitPrefix, prefixLength) == 0) names.push_back(entry->d_name);
    ::closedir(dir);
    for (const std::string &name : names) ::unlink((folder + "/" + name).c_str());
}

}  // namespace detail

class MutexNamespace : public ::testing::Environment {
public:
    explicit MutexNamespace(std::string tag) : tag_(std::move(tag)) {}

    void SetUp() override { apply(); }

    // Sets this program's namespace (again, after a test switched to another).
    void apply() {
        pid_t pid = ::getpid();
        prefix_ = tag_ + std::to_string(pid) + ".";
        std::snprintf(detail::gExitPrefix, sizeof detail::gExitPrefix, "%s", prefix_.c_str());
        detail::gExitOwner = pid;
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit(detail::removeNamespaceObjects);
        }
        zebSetMutexNamespace(prefix_.c_str());
    }

    const std::string &prefix() const { return prefix_; }

    // The file in which the library keeps mutex name in this namespace.
    std::string objectPath(const std::string &name) const {
        return detail::objectFolder() + "/" + prefix_ + name;
    }

    // Whether the library made the object of mutex name in this namespace.
    bool objectExists(const std::string &name) const {
        struct stat st {};
        return ::stat(objectPath(name).c_str(), &st) == 0;
    }

private:
    std::string tag_;
    std::string prefix_;
};

// Registers the program's namespace with gtest; call once per program.
inline MutexNamespace *addMutexNamespace(const char *tag) {
    return static_cast<MutexNamespace *>(::testing::AddGlobalTestEnvironment(new MutexNamespace(tag)));
}

}  // namespace zebtest
