// The three small queries on an open session: the lock selector of an
// authorization code, the licence counts of a template group and the
// activation count of an authorization code.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"

// Request buffer sizes: one byte more than each former's writer size.
#define ZEB_LOCK_SEL_REQUEST_SIZE 601
#define ZEB_LIC_COUNT_REQUEST_SIZE 129
#define ZEB_ACTIVATION_REQUEST_SIZE 601

ResultCode vZEBRequestLockSelector(SessionHandle handle, const char *authCode,
                                   int32_t authCodeLength, int32_t reserved,
                                   LockSelectorInfo *info, const int32_t *infoSize,
                                   int32_t reserved2);
ResultCode vZEBGetLicenseCount(SessionHandle handle, const char *groupName,
                               int32_t groupNameLength, int32_t *totalCount,
                               int32_t *groupCount, int32_t reserved);
ResultCode vZEBRequestActivation(SessionHandle handle, const char *authCode,
                                 int32_t authCodeLength, int32_t *activationCount,
                                 int32_t reserved);

// Formers: the terminated text goes into the body as base64; a body that
// does not fit the writer or out is ZEB_BUFFER_TOO_SMALL (out then empty).
ResultCode wZEBFormLockSelReqData(const char *authCode, char *out, int outSize);
// The group name goes as it is, in the caller's code page.
ResultCode wZEBFormLicCountReqData(const char *groupName, char *out, int outSize);
ResultCode wZEBFormActivationReqData(const char *authCode, char *out, int outSize);

// Parsers: the server's error code and message (messageSize bytes,
// terminated) and the query's outputs.
// info is cleared once the body reads as XML; its size becomes 276 on
// success only.
ResultCode wZEBParseLockSelResp(const char *body, int32_t *serverError, char *message,
                                int messageSize, LockSelectorInfo *info);
// A count whose element is missing keeps the caller's value.
ResultCode wZEBParseLicCountResp(const char *body, int32_t *serverError, char *message,
                                 int messageSize, int32_t *totalCount, int32_t *groupCount);
ResultCode wZEBParseActivationResp(const char *body, int32_t *serverError, char *message,
                                   int messageSize, int32_t *activationCount);

// The parsers in the session's parse room (null: lists of their own).
struct ZebParseRoom;
ResultCode zebParseLockSelIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                             char *message, int messageSize, LockSelectorInfo *info);
ResultCode zebParseLicCountIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                              char *message, int messageSize, int32_t *totalCount,
                              int32_t *groupCount);
ResultCode zebParseActivationIn(const ZebParseRoom *room, const char *body,
                                int32_t *serverError, char *message, int messageSize,
                                int32_t *activationCount);
