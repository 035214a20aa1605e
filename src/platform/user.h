// The name of the user the process runs as.
#pragma once

#include <cstddef>

// Writes the name of the effective user (or its uid in decimal when the uid
// has no entry) into buffer. False when it does not fit with its terminator,
// or with errno ENOMEM when memory ran out.
bool zebGetUserName(char *buffer, size_t size);
