// Named mutexes: a robust, process-shared, recursive pthread mutex in a
// small file named "<namespace><name>", mode 0600, in a folder private to
// the effective user, so that no other user can create (and so block) a
// name first. The folder is "zeb-<euid>" inside $XDG_RUNTIME_DIR when that
// is the user's own folder with mode 0700, else inside /dev/shm; the library
// makes it with mode 0700 and uses it only when it is the user's own. When
// another user took that name, the next of a few numbered alternatives
// ("zeb-<euid>.1", ...) is used, the same for every process of the user.
// The object is never unlinked, so closing a handle cannot remove it from
// under another process.
//
// Each process maps a given object once and keeps the mapping for its
// lifetime: glibc links held robust mutexes into a per-thread list through
// the mutex memory, so unmapping a block whose mutex some thread still holds
// (a handle closed while owned) would corrupt that list. Handles are small
// records that point to the shared mapping.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/alloc.h"
#include "platform/strings.h"

namespace {

constexpr uint32_t kReady = 0x5a45424du;  // set once the mutex is initialised
constexpr size_t kNameSize = 256;         // NAME_MAX and the terminator
constexpr size_t kPathSize = 4096;
constexpr int kFolderChoices = 8;         // "zeb-<euid>" and seven alternatives

struct SharedBlock {
    uint32_t ready;       // kReady after initialisation (atomic access)
    uint32_t layoutSize;  // sizeof(SharedBlock) of the initialiser
    pthread_mutex_t mutex;
};

struct Mapping {
    char key[kPathSize + kNameSize];  // "<folder>/<object name>"
    SharedBlock *block;
    Mapping *next;
};

// Mappings of this process, one per object, never unmapped (see above).
pthread_mutex_t gRegistryLock = PTHREAD_MUTEX_INITIALIZER;
Mapping *gMappings = nullptr;
char gNamespace[128] = "";
char gSharedBase[kPathSize] = "";  // test seam; empty: /dev/shm

struct RegistryGuard {
    RegistryGuard() { pthread_mutex_lock(&gRegistryLock); }
    ~RegistryGuard() { pthread_mutex_unlock(&gRegistryLock); }
    RegistryGuard(const RegistryGuard &) = delete;
    RegistryGuard &operator=(const RegistryGuard &) = delete;
};

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Builds "<namespace><name>"; '/' inside the parts becomes '_'. False when
// it does not fit a file name.
bool buildObjectName(const char *name, char *out, size_t size) {
    int n = std::snprintf(out, size, "%s%s", gNamespace, name);
    if (n < 0 || static_cast<size_t>(n) >= size || n > NAME_MAX) return false;
    for (char *p = out; *p != '\0'; ++p)
        if (*p == '/') *p = '_';
    return true;
}

// A folder only its owner, the effective user, can reach.
bool isPrivateFolder(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The base the private folder is made in: the user's runtime folder when it
// is private, else the shared memory folder (or /tmp without one).
void chooseBase(char *out, size_t size) {
    const char *runtime = ::secure_getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (gSharedBase[0] == '\0' && runtime != nullptr && runtime[0] == '/' &&
        std::strlen(runtime) < size && ::stat(runtime, &st) == 0 && isPrivateFolder(st)) {
        zebCopyText(out, size, runtime);
        return;
    }
    if (gSharedBase[0] != '\0')
        zebCopyText(out, size, gSharedBase);
    else
        zebCopyText(out, size, ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp");
}

enum FolderState { FOLDER_OPEN, FOLDER_ABSENT, FOLDER_NONE };

// Finds (and with create, makes) the private folder. FOLDER_OPEN: *fd holds
// it open and path names it; FOLDER_ABSENT (only without create): not made
// yet, path names where it will be; FOLDER_NONE: no folder can be had.
FolderState findPrivateFolder(bool create, char *path, size_t size, int *fd) {
    *fd = -1;
    char base[kPathSize];
    chooseBase(base, sizeof base);
    unsigned long uid = static_cast<unsigned long>(::geteuid());
    for (int choice = 0; choice < kFolderChoices; ++choice) {
        int n = choice == 0 ? std::snprintf(path, size, "%s/zeb-%lu", base, uid)
                            : std::snprintf(path, size, "%s/zeb-%lu.%d", base, uid, choice);
        if (n < 0 || static_cast<size_t>(n) >= size) return FOLDER_NONE;
        if (create && ::mkdir(path, 0700) != 0 && errno != EEXIST) return FOLDER_NONE;
        int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) {
            if (errno == ENOENT && !create) return FOLDER_ABSENT;
            continue;  // a link or something else planted under the name
        }
        struct stat st {};
        if (::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            // Ours: made owner-only whatever the umask or a chmod did.
            if (!create || (isPrivateFolder(st) && (st.st_mode & 0700) == 0700) ||
                ::fchmod(folder, 0700) == 0) {
                *fd = folder;
                return FOLDER_OPEN;
            }
        }
        ::close(folder);  // another user's: the next name
    }
    return FOLDER_NONE;
}

bool lockFile(int fd, int op) {
    while (::flock(fd, op) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool initialiseMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Opens (creating if need be) the object and maps it with the mutex
// initialised. Two processes may get here at the same moment: whoever holds
// the flock initialises a block that is not ready yet, so a creator that died
// half-way leaves a block the next opener completes.
SharedBlock *mapObject(int folder, const char *objectName) {
    FdCloser file;
    for (int attempt = 0; attempt < 8 && file.fd < 0; ++attempt) {
        file.fd = ::openat(folder, objectName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd >= 0 || errno != EEXIST) break;
        file.fd = ::openat(folder, objectName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (file.fd < 0 && errno != ENOENT) break;  // ENOENT: removed meanwhile; retry
    }
    if (file.fd < 0) return nullptr;

    if (!lockFile(file.fd, LOCK_EX)) return nullptr;
    struct stat st {};
    SharedBlock *block = nullptr;
    // Nobody else can make a name in the private folder; an object of
    // another user is refused all the same. Ours is owner-only whatever the
    // umask was.
    if (::fstat(file.fd, &st) == 0 && st.st_uid == ::geteuid() && S_ISREG(st.st_mode) &&
        ::fchmod(file.fd, 0600) == 0 &&
        (st.st_size >= static_cast<off_t>(sizeof(SharedBlock)) ||
         ::ftruncate(file.fd, sizeof(SharedBlock)) == 0)) {
        void *p = ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
        if (p != MAP_FAILED) {
            block = static_cast<SharedBlock *>(p);
            if (__atomic_load_n(&block->ready, __ATOMIC_ACQUIRE) != kReady) {
                if (initialiseMutex(&block->mutex)) {
                    block->layoutSize = sizeof(SharedBlock);
                    __atomic_store_n(&block->ready, kReady, __ATOMIC_RELEASE);
                }
            }
            if (__atomic_load_n(&block->ready, __ATOMIC_ACQUIRE) != kReady ||
                block->layoutSize != sizeof(SharedBlock)) {
                ::munmap(p, sizeof(SharedBlock));
                block = nullptr;
            }
        }
    }
    lockFile(file.fd, LOCK_UN);
    return block;
}

}  // namespace

struct ZebNamedMutex {
    Mapping *mapping;
};

ZebMutexHandle zebCreateSecuredMutex(const char *name, ResultCode *attributesResult) {
    *attributesResult = ZEB_SUCCESS;
    ZebSecurityAttributes attributes{};
    const ZebSecurityAttributes *use = nullptr;
    if (wZEBIsNTFamily() == 1) {
        *attributesResult = wZEBInitSecurityAttributes(&attributes);
        if (*attributesResult != ZEB_SUCCESS) return nullptr;
        use = &attributes;
    }
    return zebCreateNamedMutex(name, use);
}

ZebMutexHandle zebCreateNamedMutex(const char *name, const ZebSecurityAttributes *attributes) {
    // Default security and the filled attributes both mean owner-only.
    (void)attributes;
    if (name == nullptr || name[0] == '\0') return nullptr;

    ZebPtr<ZebNamedMutex> handle = zebNewZeroed<ZebNamedMutex>();
    if (!handle) {
        errno = ENOMEM;
        return nullptr;
    }

    RegistryGuard guard;
    char objectName[kNameSize];
    if (!buildObjectName(name, objectName, sizeof objectName)) return nullptr;
    // The folder is looked up every time: a forked child that switched to
    // another user must not find its parent's mapping under the same name.
    char key[kPathSize + kNameSize];
    FdCloser folder;
    if (findPrivateFolder(true, key, kPathSize, &folder.fd) != FOLDER_OPEN) return nullptr;
    if (!zebAppendText(key, sizeof key, "/", 1) ||
        !zebAppendText(key, sizeof key, objectName, std::strlen(objectName)))
        return nullptr;

    Mapping *mapping = gMappings;
    while (mapping != nullptr && std::strcmp(mapping->key, key) != 0) mapping = mapping->next;
    if (mapping == nullptr) {
        ZebPtr<Mapping> fresh = zebNewZeroed<Mapping>();
        if (!fresh) {
            errno = ENOMEM;
            return nullptr;
        }
        fresh->block = mapObject(folder.fd, objectName);
        if (fresh->block == nullptr) return nullptr;
        zebCopyText(fresh->key, sizeof fresh->key, key);
        fresh->next = gMappings;
        gMappings = fresh.release();
        mapping = gMappings;
    }
    handle->mapping = mapping;
    return handle.release();
}

// ThreadSanitizer does not see a lock taken by pthread_mutex_clocklock, nor
// one that a timed lock takes over from a dead holder, and would report the
// holders' accesses as races: built for it, the wait tries the lock until
// the deadline, which it sees in every outcome. Either way the deadline is
// on the monotonic clock, which no clock change moves.
#if defined(__SANITIZE_THREAD__)
#define ZEB_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEB_THREAD_SANITIZER 1
#endif
#endif
#ifndef ZEB_THREAD_SANITIZER
#define ZEB_THREAD_SANITIZER 0
#endif
namespace {
#if ZEB_THREAD_SANITIZER
int lockBy(pthread_mutex_t *m, const struct timespec *deadline) {
    for (;;) {
        int rc = pthread_mutex_trylock(m);
        if (rc != EBUSY) return rc;
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline->tv_sec ||
            (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return ETIMEDOUT;
        const struct timespec pause = {0, 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}
#else
int lockBy(pthread_mutex_t *m, const struct timespec *deadline) {
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
}
#endif

// A release by a thread that does not own the mutex does nothing (the
// mutex answers EPERM), but ThreadSanitizer reports the unlock itself. Built
// for it, each thread keeps the mutexes it holds, and a release of any other
// is answered without the unlock.
#if ZEB_THREAD_SANITIZER
constexpr int kHeldSlots = 16;
thread_local pthread_mutex_t *tHeld[kHeldSlots];

void noteHeld(pthread_mutex_t *m) {
    for (pthread_mutex_t *&slot : tHeld)
        if (slot == nullptr) {
            slot = m;
            return;
        }
}

// Forgets m and says whether this thread held it (a full table cannot
// tell, and lets the mutex answer).
bool takeHeld(pthread_mutex_t *m) {
    bool full = true;
    for (pthread_mutex_t *&slot : tHeld) {
        if (slot == m) {
            slot = nullptr;
            return true;
        }
        if (slot == nullptr) full = false;
    }
    return full;
}
#else
void noteHeld(pthread_mutex_t *) {}
bool takeHeld(pthread_mutex_t *) { return true; }
#endif
}  // namespace

ZebWaitResult zebWaitMutex(ZebMutexHandle mutex, uint32_t timeoutMs) {
    if (mutex == nullptr || mutex->mapping == nullptr) return ZEB_WAIT_FAILED;
    pthread_mutex_t *m = &mutex->mapping->block->mutex;
    int rc;
    if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(m);
    } else {
        struct timespec deadline {};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = lockBy(m, &deadline);
    }
    switch (rc) {
    case 0:
        noteHeld(m);
        return ZEB_WAIT_ACQUIRED;
    case EOWNERDEAD:
        // The holder died: this thread owns the mutex now; make it usable.
        if (pthread_mutex_consistent(m) != 0) {
            pthread_mutex_unlock(m);
            return ZEB_WAIT_FAILED;
        }
        noteHeld(m);
        return ZEB_WAIT_ABANDONED;
    case ETIMEDOUT:
    case EBUSY:
        return ZEB_WAIT_TIMEOUT;
    default:
        return ZEB_WAIT_FAILED;
    }
}

bool zebReleaseMutex(ZebMutexHandle mutex) {
    if (mutex == nullptr || mutex->mapping == nullptr) return false;
    // A thread that does not own it gets EPERM: nothing is done.
    pthread_mutex_t *m = &mutex->mapping->block->mutex;
    if (!takeHeld(m)) return false;
    return pthread_mutex_unlock(m) == 0;
}

void zebCloseMutex(ZebMutexHandle mutex) { zebFree(mutex); }

void zebSetMutexNamespace(const char *prefix) {
    RegistryGuard guard;
    zebCopyText(gNamespace, sizeof gNamespace, prefix);
}

bool zebMutexFolder(char *path, size_t size) {
    if (path == nullptr || size == 0) return false;
    char found[kPathSize] = "";
    FdCloser folder;
    if (findPrivateFolder(false, found, sizeof found, &folder.fd) == FOLDER_NONE) return false;
    return zebCopyText(path, size, found) == std::strlen(found);
}

void zebSetMutexSharedBase(const char *folder) {
    RegistryGuard guard;
    zebCopyText(gSharedBase, sizeof gSharedBase, folder);
}
