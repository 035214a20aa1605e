// Authorization requests: an authorization code for a group of licence
// templates under activation terms (ReqAuthCode / RespAuthCode), and the
// list of a customer's authorization codes (ReqAuthorizationList /
// RespAuthCodeList). Both run through the operation frame.
#pragma once

#include <cstdint>

#include "dwipapi32w.h"

// Request buffer of ReqAuthCode and its writer size.
#define ZEB_AUTH_CODE_REQUEST_SIZE 11264
// Request buffer of ReqAuthorizationList and its writer size.
#define ZEB_AUTH_LIST_REQUEST_SIZE 1024

// A comment of 64 narrow characters in UTF-8: three bytes a character at
// most, so that no comment is cut on its way to the server.
#define ZEB_AUTH_COMMENT_UTF8_SIZE (64 * 3 + 1)

// What the ReqAuthCode former reads. Only mode 0 writes a body.
struct AuthCodeRequest {
    int32_t mode;
    const TemplateGroup *group;
    const ActivationInfo *activation;
    int32_t protectionType;
    char comment[ZEB_AUTH_COMMENT_UTF8_SIZE];  // UTF-8
};

ResultCode vZEBRequestAuthorization(SessionHandle handle, int32_t reserved,
                                    const TemplateGroup *group, int32_t groupSize,
                                    const ActivationInfo *activation, int32_t activationSize,
                                    int32_t protectionType, const char *comment,
                                    int32_t commentLength, char *authCode,
                                    const int32_t *authCodeLength,
                                    const CustomerReference *customerReference);

ResultCode vZEBGetAuthorizationList(SessionHandle handle, const char *customerReference,
                                    int32_t referenceLength, AuthorizationList *list,
                                    int32_t authorizationIndex, int32_t *count,
                                    int32_t reserved);

// Start date (month 1 to 12, day 1 to 31, year from the current local year
// to 2037), duration and count (1 to 65535). ZEB_SUCCESS,
// ZEB_INVALID_ACTIVATION_START, _DURATION, _COUNT; ZEB_NO_MEMORY when the
// local time cannot be had; ZEB_INVALID_PARAMETER for null.
ResultCode wZEBCheckActivation(const ActivationInfo *activation);

// Writes ReqAuthCode into out (outSize bytes, terminated). A template group
// whose declared size does not cover its templates, more than 40
// templates, a template whose size is not 3800 or activation terms whose
// size is not 24 give ZEB_INVALID_PARAMETER; a body that does not fit
// (writer size ZEB_AUTH_CODE_REQUEST_SIZE, or out) ZEB_BUFFER_TOO_SMALL;
// out is then empty. The traced copy leaves every Secret empty.
ResultCode wZEBFormAuthCodeReqData(const AuthCodeRequest *request, char *out, int outSize,
                                   const CustomerReference *customerReference);

// Reads RespAuthCode (or OtherError): the server's error code, its message
// (messageSize bytes, terminated) and the code into code (*codeLength
// bytes, cleared first).
ResultCode wZEBParseAuthCodeResp(const char *body, int32_t *serverError, char *message,
                                 int messageSize, char *code, const int32_t *codeLength);

// Writes ReqAuthorizationList into out (outSize bytes, terminated):
// getFlag, index, the reference bytes (referenceLength of them, up to an
// earlier NUL) and the count on entry.
ResultCode wZEBFormAuthorizationListReqData(int32_t getFlag, int32_t index,
                                            const char *customerReference,
                                            int32_t referenceLength, const int32_t *count,
                                            char *out, int outSize);

// Reads RespAuthCodeList (or OtherError): the server's error code and
// message, up to 20 codes into list (may be null; codeCount is set) and
// the server's AuthCodeTotal into *count (left as it was when absent).
ResultCode wZEBParseAuthCodeListResp(const char *body, int32_t *serverError, char *message,
                                     int messageSize, AuthorizationList *list,
                                     int32_t *count);

// The two parsers in the session's parse room (null: lists of their own).
struct ZebParseRoom;
ResultCode zebParseAuthCodeIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                              char *message, int messageSize, char *code,
                              const int32_t *codeLength);
ResultCode zebParseAuthCodeListIn(const ZebParseRoom *room, const char *body,
                                  int32_t *serverError, char *message, int messageSize,
                                  AuthorizationList *list, int32_t *count);
