// The library's calls with no network: a socket provider whose connection
// is an in-memory server. It answers the opening with the real handshake
// and every later request with the canned answer of its operation, made
// once under the session key; per request it only writes the request's
// sequence number into that answer (no heap, no system call), so that what
// a call costs is the client's own work.
#pragma once

#include <cstdint>
#include <string>

#include "dwipapi32w.h"
#include "support/protocol.h"

namespace bench {

// Installs the in-memory provider (before the library's first use) and
// opens a session on it; false when that fails.
bool openInProcessSession(SessionHandle *handle);

// The session key and the next sequence number of the in-memory server's
// session (for the floor, which answers the same way).
const unsigned char *inProcessKey();
int32_t inProcessLastSeq();

// Keeps a copy of each request from now on (off: none, no cost).
void inProcessCapture(bool on);
const std::string &inProcessLastRequest();

// The in-memory server's work for one request (read its OpCode and
// sequence number, write the canned answer) into out; 0 for a request it
// does not answer. Part of every in-process call, so the floor does it too.
size_t inProcessAnswer(const char *request, size_t length, char *out);

}  // namespace bench
