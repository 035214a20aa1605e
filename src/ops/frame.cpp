/*
 * Runs one request and response on an open session, with the request's own parts supplied as
 * callbacks. wZEBRunOperation looks up the session record, has the form callback write the body,
 * copies body and session state into the room's exchange context, runs the exchange and hands the
 * response text to the parse callback. The room hangs on the session record and its buffers are
 * reused by the next operation, so what the last one left has to be cleared first. A failure at
 * one step ends the run before the next.
 */
#include "ops/frame.h"

#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/session_table.h"
#include "net/envelope.h"
#include "net/exchange.h"
#include "net/room.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "trace/trace.h"

void wZEBFillExchangeContext(ExchangeContext *context, SessionRecord *record, int32_t opCode,
                             const char *body) {
    context->opCode = opCode;
    zebCopyText(context->clientVer, sizeof context->clientVer, ZEB_CLIENT_VERSION);
    zebCopyText(context->serverHost, sizeof context->serverHost, record->serverHost,
                sizeof record->serverHost);
    context->protocolFlags = record->protocol;
    context->serverPort = record->port;
    context->timeoutMinutes = record->timeoutMinutes;
    zebCopyText(context->reqData, sizeof context->reqData, body, ZEB_MAX_MESSAGE);
    zebCopyText(context->sessionId, sizeof context->sessionId, record->sessionId,
                sizeof record->sessionId);
    // Advanced before the exchange and not taken back here if that fails, so a number is used up
    // by each attempt: a record holding 7 sends 8 and keeps 8.
    record->seqNum += 1;
    context->seqNum = record->seqNum;
    context->socketHandle = record->socketHandle;
    static_assert(sizeof context->sessionKey == sizeof record->sessionKey);
    std::memcpy(context->sessionKey, record->sessionKey, sizeof context->sessionKey);
    zebCopyText(context->lang, sizeof context->lang, record->lang, sizeof record->lang);
}

// A zero or negative length gives an empty string. The zeroed extra byte is the terminator: for
// length 5 and the bytes "ab", NUL, "cd", six bytes are allocated, two are copied and the result
// is "ab".
ZebPtr<char> zebCopyCounted(const char *text, int32_t length) {
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    ZebPtr<char> copy(static_cast<char *>(zebCalloc(size + 1, 1)));
    if (copy && size > 0) std::memcpy(copy.get(), text, zebStrnlen(text, size));
    return copy;
}

ResultCode wZEBRunOperation(SessionHandle handle, const ZebOperation *operation) {
    if (operation == nullptr || operation->form == nullptr || operation->parse == nullptr ||
        operation->requestSize <= 0)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    SessionRecord *record = nullptr;
    ResultCode rc = wZEBGetSessionInfoFromTable(handle, &record);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);
    if (record->room == nullptr) {
        // Made by the first operation that finds none, then kept in the record for later ones.
        rc = zebNewSessionRoom(&record->room, record->sessionKey);
        if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);
    }

    ZebSessionRoom *room = record->room;

    // The request body in the room (a larger one in a buffer of its own),
    // cleared for the former.
    ZebPtr<char> ownRequest;
    char *request = room->request;
    const size_t requestSize = static_cast<size_t>(operation->requestSize);
    if (requestSize > sizeof room->request) {
        ownRequest.reset(static_cast<char *>(zebMalloc(requestSize)));
        if (!ownRequest) return wZEBRecordError(handle, ZEB_NO_MEMORY);
        request = ownRequest.get();
    }
    std::memset(request, 0, requestSize);
    rc = operation->form(operation->args, request, operation->requestSize);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);

    // The room's context: every request field is filled below, and the
    // response fields are cleared here and set by the exchange's check.
    ExchangeContext *context = &room->context;
    context->respOpCode = 0;
    context->respSeqNum = 0;
    context->serverVer[0] = '\0';
    context->respData[0] = '\0';
    wZEBFillExchangeContext(context, record, operation->opCode, request);
    // The context holds its own copy of the body by now, so a large buffer need not last through
    // the exchange.
    ownRequest.reset();

    // Only this exchange's check may leave the body's elements ready.
    room->body.ready = false;
    rc = zebExchangeIn(context, room);
    // A socket that the exchange had to create belongs to the session, whose
    // close closes it; left in the context it would be lost.
    if (record->socketHandle <= 0 && context->socketHandle > 0)
        record->socketHandle = context->socketHandle;
    // Tested only after the socket is handed over, so that a failed exchange does not lose a
    // socket it opened.
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);

    int32_t serverError = 0;
    char message[513] = {0};
    const ZebParseRoom parseRoom = zebParseRoomOf(record->room);
    rc = operation->parse(operation->args, &parseRoom, context->respData, &serverError, message,
                          static_cast<int>(sizeof message));
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);

    // rc told whether the response could be read; serverError is what the server answered.
    if (serverError != 0) {
        zebCopyText(record->lastErrorText, sizeof record->lastErrorText, message, 512);
        // Passed as an argument, so a percent sign in the server's text is not taken as a format.
        wZEBTrace("%s", message);
        return serverError;
    }
    return ZEB_SUCCESS;
}
