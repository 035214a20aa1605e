// The handlers of the server's operations, one file each: a request body
// (the Data text of a request, already opened and checked) in, an answer
// body out. No socket, no envelope and no SQL in sight.
#pragma once

#include <string>

#include "ops/context.h"

namespace zebsrv {

// Request OpCodes (an answer carries the request's OpCode plus one).
enum OpCode : int {
    kOpOpenSession = 0,
    kOpCloseSession = 2,
    kOpAuthCode = 4,
    kOpLockSelector = 6,
    kOpLicenceGeneration = 8,
    kOpLicenceCount = 10,
    kOpActivationCount = 12,
    kOpAuthCodeList = 14,
};

// The name of an operation for the log ("open", "auth-code", ...; "op<N>"
// for an unknown OpCode).
std::string operationName(int opCode);

struct OpenResult {
    bool accepted = false;
    std::string userId;
    std::string key;  // the 16-byte session key when accepted
    Answer answer;    // RespOpenSession
};

// Opening: the user must exist with this authentication type, not be locked
// out, and the proof must match (a failed proof counts towards the lockout).
OpenResult handleOpenSession(ServerContext &ctx, const std::string &body, const std::string &salt2);

Answer handleAuthCode(ServerContext &ctx, const std::string &body);
Answer handleAuthCodeList(ServerContext &ctx, const std::string &body);
Answer handleLockSelector(ServerContext &ctx, const std::string &body);
Answer handleLicenceGeneration(ServerContext &ctx, const std::string &body);
Answer handleLicenceCount(ServerContext &ctx, const std::string &body);
Answer handleActivationCount(ServerContext &ctx, const std::string &body);

// Any request of an open session other than open and close; an unknown
// OpCode is refused with kUnknownOperation.
Answer handleRequest(ServerContext &ctx, int opCode, const std::string &body);

}  // namespace zebsrv
