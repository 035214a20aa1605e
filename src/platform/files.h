// Files in the current directory, which may be shared with other users (a
// temporary folder, a service's working folder): opens that never follow a
// planted link into someone else's file and never use a file another user
// controls. Behind a table that tests replace to fail the calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

struct ZebFileTable {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void *bytes, size_t length);
};

// Replaces the table; null restores the system's calls.
void zebSetFileTable(const ZebFileTable *table);

// Opens name for appending, creating it with mode 0600. The descriptor is
// returned only for a regular file (a symbolic link is not followed) owned
// by the effective user, with no other name, that neither group nor others
// may write; else -1, as for a file that cannot be opened. Close-on-exec.
int zebOpenPrivateAppend(const char *name);
// Writes all of bytes, resuming after interruptions; false on any failure.
bool zebWriteAll(int fd, const char *bytes, size_t length);
// Opens name for reading as a stream. Null unless it is a regular file
// owned by the effective user or by root that neither group nor others may
// write, as for a file that cannot be opened. Never waits on a FIFO.
FILE *zebOpenTrustedRead(const char *name);
