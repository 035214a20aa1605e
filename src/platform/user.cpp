// Name of the effective user.
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/alloc.h"
#include "platform/strings.h"

bool zebGetUserName(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    uid_t uid = ::geteuid();

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t scratchSize = hint > 0 ? static_cast<size_t>(hint) : 1024;
    // Grow the scratch buffer while the entry does not fit, up to a cap.
    for (; scratchSize <= (1u << 20); scratchSize *= 2) {
        ZebPtr<char> scratch(static_cast<char *>(zebMalloc(scratchSize)));
        if (!scratch) {
            errno = ENOMEM;
            return false;
        }
        struct passwd pw {};
        struct passwd *found = nullptr;
        int rc = ::getpwuid_r(uid, &pw, scratch.get(), scratchSize, &found);
        if (rc == ERANGE) continue;
        if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
            size_t len = zebStrnlen(found->pw_name, size);
            if (len >= size) return false;
            zebCopyText(buffer, size, found->pw_name);
            return true;
        }
        break;  // no entry (or lookup failed): fall back to the uid
    }
    int n = std::snprintf(buffer, size, "%lu", static_cast<unsigned long>(uid));
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}
