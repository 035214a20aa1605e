// The opening request (ReqOpenSession) and its answer (RespOpenSession or
// OtherError), as plain texts: no socket in sight.
#pragma once

#include <cstdint>

#include "core/session_table.h"
#include "dwipapi32w.h"

// What the opening request carries; every field is a terminated text.
struct OpenSessionRequest {
    char UserID[ZEB_USER_ID_UTF8_SIZE];  // user identifier U in UTF-8
    char AuthnType[65];     // the caller's authentication type, unchanged
    char Salt1[30];         // client salt S1, base64
    char Hash[30];          // client proof, base64
    char ClientIPAddr[33];  // dotted address of this host
    char SysUserName[129];  // the user the process runs as, UTF-8
};

// Writes ReqOpenSession into out (outSize bytes, terminator included).
// ZEB_BUFFER_TOO_SMALL when the body and its terminator do not fit.
ResultCode wZEBFormOpenSessionReqData(const OpenSessionRequest *request, char *out,
                                      int outSize);
// Reads RespOpenSession / OtherError (its first 980 characters, first five
// elements). message holds at least 512 bytes, salt and hash at least 29.
ResultCode wZEBParseOpenSessionResp(const char *body, int32_t *serverError,
                                    char *message, int messageSize, char *salt,
                                    int saltSize, char *hash, int hashSize);
