#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int systemOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t systemWrite(int fd, const void *bytes, size_t length) { return ::write(fd, bytes, length); }

const ZebFileTable kSystemFiles = {systemOpen, systemWrite};
std::atomic<const ZebFileTable *> gFiles{&kSystemFiles};

const ZebFileTable &files() { return *gFiles.load(std::memory_order_acquire); }

// Nobody but the owner may change the file's bytes.
bool onlyOwnerWrites(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

void zebSetFileTable(const ZebFileTable *table) {
    gFiles.store(table != nullptr ? table : &kSystemFiles, std::memory_order_release);
}

int zebOpenPrivateAppend(const char *name) {
    if (name == nullptr) return -1;
    // O_NONBLOCK: a FIFO planted under the name fails the open instead of
    // waiting for a reader (and is refused below in any case).
    int fd = files().open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0600);
    if (fd < 0) return -1;
    struct stat st {};
    // One link only: a hard link planted in a shared folder would otherwise
    // lead to another file of the caller's.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1 || !onlyOwnerWrites(st)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool zebWriteAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = files().write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

FILE *zebOpenTrustedRead(const char *name) {
    if (name == nullptr) return nullptr;
    int fd = files().open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != 0) || !onlyOwnerWrites(st)) {
        ::close(fd);
        return nullptr;
    }
    // Reads of a regular file never wait; blocking mode for the stream.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *file = ::fdopen(fd, "r");
    if (file == nullptr) ::close(fd);
    return file;
}
