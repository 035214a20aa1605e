// Shared pieces of the network tests: contexts, a trace to file, and a
// socket provider whose entries a test can replace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/envelope.h"
#include "platform/sockets.h"

// The session key of the reference messages.
extern const unsigned char kTestKey[16];

// A zeroed context on the heap for 127.0.0.1:port over TCP, OpCode 10 with
// SeqNum 3, SessionId "SID-42", Lang "en-US", the test key, timeoutMinutes
// 1 and a small body.
using ContextPtr = ZebContextPtr;
ContextPtr makeContext(int port);

// The answer to makeContext's request (OpCode 11, SeqNum 3, encrypted),
// with the given body.
std::string answerFor(const std::string &body = "<RespLicCount><ErrorCode>0</ErrorCode></RespLicCount>",
                      const std::string &serverVer = "3.1.1.0", long long seqNum = 3);

// Closes the socket that an exchange left in the context.
void closeContextSocket(ExchangeContext *c);

// Trace level 2 into zebtrace.log of the current directory while alive.
class TraceToFile {
public:
    TraceToFile();
    ~TraceToFile();
};
// The entries of zebtrace.log in the current directory, prefixes removed.
std::vector<std::string> traceEntries();

// Replaces entries of the system's socket provider by name while alive; the
// socket layer is reloaded on the way in and out.
class SocketOverrides {
public:
    explicit SocketOverrides(std::map<std::string, ZebSocketProc> overrides);
    ~SocketOverrides();
    // The system provider's own entry, for overrides that pass calls on.
    static ZebSocketProc system(const char *name);
};

// A TCP connection to 127.0.0.1:port made by the test itself.
int connectLoopback(int port);
// Waits (at most 2 s) until at least count bytes are readable on fd.
bool waitForBytes(int fd, size_t count);
