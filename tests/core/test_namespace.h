// A named-mutex namespace of its own for a test process, and the removal of
// its named objects when the process ends (the library never removes them,
// so every test process would otherwise leave its own behind).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/named_mutex.h"

namespace zebtest {

inline char gNamespace[96];

// Unlinks the objects of this process's namespace (names "/<ns>...").
inline void removeNamespaceObjects() {
    if (gNamespace[0] == '\0') return;
    DIR *dir = ::opendir("/dev/shm");
    if (dir == nullptr) return;
    std::vector<std::string> names;
    size_t prefixLength = std::strlen(gNamespace);
    while (struct dirent *entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, gNamespace, prefixLength) == 0) names.push_back(entry->d_name);
    ::closedir(dir);
    for (const std::string &name : names) ::shm_unlink(("/" + name).c_str());
}

// Sets "<program><pid>_" as the namespace; the objects go when the process
// exits normally (also a death-test child that calls exit).
inline void useOwnMutexNamespace(const char *program) {
    std::snprintf(gNamespace, sizeof gNamespace, "%s%ld_", program, static_cast<long>(::getpid()));
    zebSetMutexNamespace(gNamespace);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(removeNamespaceObjects);
    }
}

// Whether the named object name (a library mutex name) exists in this
// process's namespace.
inline bool namedObjectExists(const char *name) {
    std::string prefix = std::string(gNamespace) + name + ".";
    DIR *dir = ::opendir("/dev/shm");
    if (dir == nullptr) return false;
    bool found = false;
    while (struct dirent *entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) found = true;
    ::closedir(dir);
    return found;
}

class MutexNamespaceEnvironment : public ::testing::Environment {
public:
    explicit MutexNamespaceEnvironment(const char *program) : program_(program) {}
    void SetUp() override { useOwnMutexNamespace(program_); }

private:
    const char *program_;
};

}  // namespace zebtest
