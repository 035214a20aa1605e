// The message envelope: one request or response as an XML text, with the
// header and the protected body.
#pragma once

#include <cstdint>
#include <memory>

#include "dwipapi32w.h"
#include "platform/alloc.h"

#define ZEB_CLIENT_VERSION "3.1.1.0"
#define ZEB_MAX_MESSAGE 15360
#define ZEB_PROTOCOL_TCP 1
#define ZEB_PROTOCOL_UDP 2

enum ZebOpCode {
    OPC_OPEN_SESSION = 0,
    OPC_CLOSE_SESSION = 2,
    OPC_AUTH_CODE = 4,
    OPC_LOCK_SEL = 6,
    OPC_LIC_GEN = 8,
    OPC_LIC_COUNT = 10,
    OPC_ACTIVATION = 12,
    OPC_AUTH_CODE_LIST = 14
};

// One request and its response. Allocate it zeroed on the heap.
struct ExchangeContext {
    int32_t opCode;
    int32_t respOpCode;
    int32_t protocolFlags;
    int32_t serverPort;
    uint32_t seqNum;  // a count that wraps
    uint32_t respSeqNum;
    int32_t socketHandle;  // 0 or less: none yet
    char clientVer[20];
    char serverVer[20];
    char sessionId[33];
    char reqData[ZEB_MAX_MESSAGE + 1];
    char respData[ZEB_MAX_MESSAGE + 1];
    char serverHost[129];
    int32_t timeoutMinutes;
    char lang[16];
    unsigned char sessionKey[16];
};

// Owner of a heap context: it carries the session key, so it is wiped
// before it is freed.
struct ZebContextDeleter {
    void operator()(ExchangeContext *context) const { zebFreeSecret(context, sizeof *context); }
};
using ZebContextPtr = std::unique_ptr<ExchangeContext, ZebContextDeleter>;

// A new zeroed context, owned; empty when it cannot be had.
inline ZebContextPtr zebNewExchangeContext() {
    return ZebContextPtr(static_cast<ExchangeContext *>(zebCalloc(1, sizeof(ExchangeContext))));
}

// Writes the request message into out (outSize at least ZEB_MAX_MESSAGE).
ResultCode wZEBFormRequestMessage(const ExchangeContext *context, char *out,
                                  int outSize);
// The same with the session's room for its working buffers.
struct ZebSessionRoom;
ResultCode zebFormRequestIn(const ExchangeContext *context, char *out, int outSize,
                            ZebSessionRoom *room);
// Opens and checks a received message (terminated, in a writable buffer of
// ZEB_MAX_MESSAGE + 1 bytes, changed in place) and fills the response
// fields of context.
ResultCode wZEBCheckResponseMessage(ExchangeContext *context, char *message);
// The same with the session's room for its working buffers and lists.
struct ZebSessionRoom;
ResultCode zebCheckResponseIn(ExchangeContext *context, char *message, ZebSessionRoom *room);
ResultCode wZEBOpenResponseBody(char *message, const unsigned char *key);
// The SeqNum in the header of a received message, read without opening the
// body (the header is never encrypted). False when the header holds none
// that reads as a number.
bool wZEBPeekResponseSeqNum(const char *message, uint32_t *seqNum);
ResultCode wZEBResetResponseFields(ExchangeContext *context);
