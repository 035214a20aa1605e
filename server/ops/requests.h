// The request body parsers of the handlers, exposed for tests and fuzzing:
// each returns 0 and fills its record, or the refusal code of the request.
#pragma once

#include <string>

#include "ops/lock_rule.h"
#include "store/store.h"

namespace zebsrv {

int parseAuthCodeRequest(const std::string &body, AuthorizationRecord *out);

struct AuthCodeListRequest {
    bool get = false;        // GetFlag
    int index = 0;           // skip this many codes
    std::string customerRef;
    int count = 0;           // at most this many codes (0 to 20)
};
int parseAuthCodeListRequest(const std::string &body, AuthCodeListRequest *out);

struct LicenceGenerationRequest {
    std::string code;
    LockCodes lockCodes;
    std::string comment;
    std::string customerRef;
};
int parseLicenceGenerationRequest(const std::string &body, LicenceGenerationRequest *out);

// ReqLockSel and ReqActivation: root holding one AuthCode.
int parseCodeRequest(const std::string &body, const char *root, std::string *code);
int parseLicenceCountRequest(const std::string &body, std::string *group);

}  // namespace zebsrv
