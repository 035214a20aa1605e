// Licence generation: licence strings for an authorization code and the
// machines' lock codes.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"

ResultCode vZEBRequestLicenseGeneration(SessionHandle handle, const char *authCode,
                                        int32_t authCodeLength, int32_t reserved,
                                        const void *lockInfo, int32_t lockInfoSize,
                                        const char *comment, int32_t commentLength,
                                        GeneratedLicense *licenses, int32_t *count,
                                        const CustomerReference *customerReference);

// Writes ReqLicGen. lockInfo is a prepared copy (LockInfo or LockInfoText,
// told apart by lockInfoSize); commentUtf8 may be null.
ResultCode wZEBFormLicenseGenReqData(const char *authCode, const void *lockInfo,
                                     int32_t lockInfoSize, const char *commentUtf8,
                                     char *out, int outSize,
                                     const CustomerReference *customerReference);

// Reads RespLicGen into licenses; *count: capacity on entry, licences on
// success. The array and count are written only once the checks passed.
ResultCode wZEBParseGenerateLicResp(const char *body, int32_t *serverError,
                                    char *message, int messageSize,
                                    GeneratedLicense *licenses, int32_t *count);
// The same in the session's parse room (null: a list of its own).
struct ZebParseRoom;
ResultCode zebParseGenerateLicIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                                 char *message, int messageSize, GeneratedLicense *licenses,
                                 int32_t *count);
