// The frame every operation on an open session runs through: session
// lookup, request former, exchange context, exchange, response parser,
// server error handling. The operation itself writes its entry trace line
// and checks its arguments first (recording a failure with wZEBRecordError).
#pragma once

#include <cstdint>

#include "dwipapi32w.h"
#include "platform/alloc.h"

// Writes the request body (terminated) into out of outSize bytes. args is
// the operation's own record.
typedef ResultCode (*ZebFormRequest)(void *args, char *out, int outSize);
struct ZebParseRoom;
// Parses the response body, in the session's parse room; stores the
// server's error code and message (terminated, messageSize bytes) and the
// operation's outputs.
typedef ResultCode (*ZebParseResponse)(void *args, const ZebParseRoom *room, const char *body,
                                       int32_t *serverError, char *message,
                                       int messageSize);

struct ZebOperation {
    int32_t opCode;
    int32_t requestSize;  // bytes of the request buffer handed to the former
    ZebFormRequest form;
    ZebParseResponse parse;
    void *args;
};

// The operation of an Args record whose former and parser take the record
// itself, so that no operation casts the frame's untyped pointer.
template <class Args, ResultCode (*Form)(Args &, char *, int),
          ResultCode (*Parse)(Args &, const ZebParseRoom *, const char *, int32_t *, char *, int)>
ZebOperation zebOperationOf(int32_t opCode, int32_t requestSize, Args *args) {
    ZebFormRequest form = [](void *raw, char *out, int outSize) {
        return Form(*static_cast<Args *>(raw), out, outSize);
    };
    ZebParseResponse parse = [](void *raw, const ZebParseRoom *room, const char *body,
                                int32_t *serverError, char *message, int messageSize) {
        return Parse(*static_cast<Args *>(raw), room, body, serverError, message, messageSize);
    };
    return ZebOperation{opCode, requestSize, form, parse, args};
}

struct ExchangeContext;
struct SessionRecord;

// Fills a zeroed context for a request of opCode with body (terminated) from
// the session's record, whose sequence number it advances.
void wZEBFillExchangeContext(ExchangeContext *context, SessionRecord *record, int32_t opCode,
                             const char *body);

// The caller's length-counted text up to its length or an earlier NUL, as a
// fresh terminated copy; null when it cannot be had.
ZebPtr<char> zebCopyCounted(const char *text, int32_t length);

// Runs the operation on the session. Library failures are recorded with
// wZEBRecordError; a server error code is returned as it came, its message
// becoming the session's last error text.
ResultCode wZEBRunOperation(SessionHandle handle, const ZebOperation *operation);
