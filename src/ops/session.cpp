// Session open (the salted handshake) and close.
#include "ops/session.h"

#include <cstring>
#include <memory>

#include "config/config.h"
#include "core/errors.h"
#include "core/session_table.h"
#include "net/envelope.h"
#include "net/exchange.h"
#include "net/room.h"
#include "ops/frame.h"
#include "ops/handshake.h"
#include "ops/local_facts.h"
#include "ops/open_request.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "protect/digest.h"
#include "protect/salt.h"
#include "sockets/socket_layer.h"
#include "text/convert.h"
#include "trace/trace.h"

namespace {

// Widths of the caller's credential fields; a field need not be terminated.
constexpr size_t kAuthnTypeWidth = sizeof(UserCredentials::authnType);
constexpr size_t kUserIdWidth = sizeof(UserCredentials::userId);
constexpr size_t kPasswordWidth = sizeof(UserCredentials::password);
constexpr size_t kPasswordUsed = 128;

constexpr int kRequestBufferSize = 1025;
constexpr size_t kServerNameMax = 64;
constexpr int kUtf8NameSize = 128;
constexpr int kLanguageSize = 16;

struct RecordDeleter {
    void operator()(SessionRecord *record) const { wZEBFreeSessionRecord(record); }
};
using RecordPtr = std::unique_ptr<SessionRecord, RecordDeleter>;

// The connection the opening exchange makes: closed when the open fails,
// left open once the session table has taken it.
class ConnectionOwner {
public:
    explicit ConnectionOwner(const ExchangeContext *context) : context_(context) {}
    ~ConnectionOwner() {
        if (context_ != nullptr && context_->socketHandle > 0)
            TKN_closesocket(context_->socketHandle);
    }
    ConnectionOwner(const ConnectionOwner &) = delete;
    ConnectionOwner &operator=(const ConnectionOwner &) = delete;
    void release() { context_ = nullptr; }

private:
    const ExchangeContext *context_;
};

// A step of the open that valid input does not make fail: running out of
// memory is reported as such, anything else as an internal error.
ResultCode stepFailed(ResultCode rc) {
    return wZEBTraceError(rc == ZEB_NO_MEMORY ? ZEB_NO_MEMORY : ZEB_INTERNAL_ERROR);
}

// What the open derives from the caller's arguments before anything is
// sent, and keeps for the session. It holds P: the open wipes it.
struct Opening {
    char passwordDigest[30];              // P
    char salt1[30];                       // S1, as its digest text
    char language[kLanguageSize];         // empty or "en-US"
    char serverHost[kUtf8NameSize + 1];   // in UTF-8
    char userId[ZEB_USER_ID_UTF8_SIZE];   // U in UTF-8
    char body[kRequestBufferSize];        // the opening request's body
};

// The entry line; never the password.
void traceEntry(const char *serverName, int32_t serverNameLength,
                const UserCredentials *credentials, int32_t languageLength) {
    int tracedNameLength = serverNameLength < 0 ? 0
                           : serverNameLength > static_cast<int32_t>(kServerNameMax)
                               ? static_cast<int>(kServerNameMax)
                               : serverNameLength;
    wZEBTrace("vZEBOpenSession(%.*s, %d, %d, %.*s, %d, reserved)", tracedNameLength,
              serverName != nullptr ? serverName : "", serverNameLength,
              credentials != nullptr
                  ? static_cast<int>(zebStrnlen(credentials->authnType, kAuthnTypeWidth))
                  : 0,
              static_cast<int>(kUserIdWidth), credentials != nullptr ? credentials->userId : "",
              languageLength);
}

// P, S1, the language, the names in UTF-8, the client proof, the local
// facts and the opening request's body, from arguments already checked.
// Failures are traced.
ResultCode formOpening(const char *serverName, int32_t serverNameLength,
                       const UserCredentials *credentials, const char *lang,
                       int32_t languageLength, Opening *opening) {
    // P: the digest of the password's first 128 bytes.
    ResultCode rc = wZEBPasswordDigestText(credentials->password, opening->passwordDigest,
                                           sizeof opening->passwordDigest);
    if (rc != ZEB_SUCCESS) return stepFailed(rc);
    static_assert(kPasswordWidth > kPasswordUsed);

    // S1.
    unsigned char saltBytes[ZEB_DIGEST_SIZE] = {0};
    if (wZEBGenerateSalt(saltBytes, sizeof saltBytes) != ZEB_SUCCESS)
        return wZEBTraceError(ZEB_INTERNAL_ERROR);
    rc = zebDigestText(saltBytes, opening->salt1, sizeof opening->salt1);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);

    // Language: empty or exactly "en-US".
    char *language = opening->language;
    zebCopyText(language, sizeof opening->language, lang, static_cast<size_t>(languageLength));
    if (language[0] != '\0' && std::strcmp(language, "en-US") != 0)
        return wZEBTraceError(ZEB_LANGUAGE_NOT_SUPPORTED);

    // Server name and U in UTF-8.
    char name[kServerNameMax + 1] = {0};
    zebCopyText(name, sizeof name, serverName, static_cast<size_t>(serverNameLength));
    rc = zebAnsiToUtf8Status(name, opening->serverHost, kUtf8NameSize);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);
    char userIdCopy[kUserIdWidth + 1] = {0};
    zebCopyText(userIdCopy, sizeof userIdCopy, credentials->userId, kUserIdWidth);
    rc = zebAnsiToUtf8Status(userIdCopy, opening->userId, sizeof opening->userId);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);

    // The client proof.
    OpenSessionRequest request{};
    ZebWiper wipeRequest(&request, sizeof request);
    rc = wZEBClientProof(opening->userId, opening->passwordDigest, opening->salt1, request.Hash,
                         sizeof request.Hash);
    if (rc != ZEB_SUCCESS) return stepFailed(rc);

    // Local facts.
    char systemUser[64] = {0};
    rc = wZEBGetSystemUserNameUtf8(systemUser, sizeof systemUser);
    if (rc != ZEB_SUCCESS) return stepFailed(rc);
    char address[33] = {0};
    rc = wZEBGetLocalAddress(address, sizeof address);
    if (rc != ZEB_SUCCESS) return stepFailed(rc);

    // The request body.
    zebCopyText(request.UserID, sizeof request.UserID, opening->userId);
    zebCopyText(request.AuthnType, sizeof request.AuthnType, credentials->authnType,
                kAuthnTypeWidth - 1);
    zebCopyText(request.Salt1, sizeof request.Salt1, opening->salt1);
    zebCopyText(request.ClientIPAddr, sizeof request.ClientIPAddr, address, 32);
    zebCopyText(request.SysUserName, sizeof request.SysUserName, systemUser, 128);
    rc = wZEBFormOpenSessionReqData(&request, opening->body, sizeof opening->body);
    if (rc != ZEB_SUCCESS)
        return wZEBTraceError(rc == ZEB_NO_MEMORY || rc == ZEB_BUFFER_TOO_SMALL
                                  ? rc
                                  : ZEB_INTERNAL_ERROR);
    return ZEB_SUCCESS;
}

// The exchange context of the opening: in the clear, no session yet.
void fillOpeningContext(ExchangeContext *context, const Opening &opening,
                        const LibraryConfig &config) {
    zebCopyText(context->clientVer, sizeof context->clientVer, ZEB_CLIENT_VERSION);
    zebCopyText(context->serverHost, sizeof context->serverHost, opening.serverHost, 128);
    context->protocolFlags = config.protocol;
    context->serverPort = config.port;
    context->timeoutMinutes = config.timeoutMinutes;
    context->opCode = OPC_OPEN_SESSION;
    zebCopyText(context->reqData, sizeof context->reqData, opening.body, ZEB_MAX_MESSAGE);
    zebCopyText(context->lang, sizeof context->lang, opening.language, kLanguageSize - 1);
    context->seqNum = 0;
}

// The session key from S2, the session's record and its listing in the
// table, which owns the record from then on. Failures are traced.
ResultCode listSession(const Opening &opening, const LibraryConfig &config,
                       const ExchangeContext &context, const char *salt2,
                       const UserCredentials *credentials, SessionHandle *handle) {
    RecordPtr record(zebNewZeroed<SessionRecord>().release());
    if (!record) return wZEBTraceError(ZEB_NO_MEMORY);
    ResultCode rc = wZEBDeriveSessionKey(opening.userId, opening.passwordDigest, opening.salt1,
                                         salt2, record->sessionKey);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(ZEB_INTERNAL_ERROR);
    // The room of the session's calls, so that a call finds its buffers made.
    rc = zebNewSessionRoom(&record->room, record->sessionKey);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);
    record->size = static_cast<int32_t>(sizeof(SessionRecord));
    zebCopyText(record->serverHost, sizeof record->serverHost, opening.serverHost, 128);
    record->protocol = config.protocol;
    record->port = config.port;
    record->timeoutMinutes = config.timeoutMinutes;
    record->seqNum = context.respSeqNum;
    record->socketHandle = context.socketHandle;
    zebCopyText(record->sessionId, sizeof record->sessionId, context.sessionId, 32);
    zebCopyText(record->serverVersion, sizeof record->serverVersion, context.serverVer, 19);
    zebCopyText(record->userId, sizeof record->userId, opening.userId);
    zebCopyText(record->authnType, sizeof record->authnType, credentials->authnType, 63);
    zebCopyText(record->passwordHash, sizeof record->passwordHash, opening.passwordDigest);
    zebCopyText(record->lang, sizeof record->lang, opening.language, kLanguageSize - 1);

    rc = wZEBAddSessionToTable(record.get(), handle);
    if (rc != ZEB_SUCCESS) return stepFailed(rc);
    record.release();
    return ZEB_SUCCESS;
}

}  // namespace

ResultCode vZEBOpenSession(const char *serverName, int32_t serverNameLength,
                           const UserCredentials *credentials, const char *lang,
                           int32_t languageLength, SessionHandle *handle,
                           int32_t reserved) {
    (void)reserved;

    // At most one session: every open discards the sessions there are. A
    // table that cannot be set up again fails the open before anything is
    // sent, rather than after the server has opened a session.
    wZEBFreeSessionTable();
    ResultCode rc = wZEBInitSessionTable();
    if (rc != ZEB_SUCCESS) return stepFailed(rc);

    // Settings. Defaults stand when the file is missing or invalid, but
    // not when it could not be read for want of memory: the session would
    // go to a port and with a time-out the caller did not configure.
    LibraryConfig config{};
    if (wZEBReadConfigFile(ZEB_CONFIG_FILE, &config) == ZEB_NO_MEMORY)
        return wZEBTraceError(ZEB_NO_MEMORY);
    wZEBSetTraceLevel(config.traceLevel);

    traceEntry(serverName, serverNameLength, credentials, languageLength);

    // Arguments.
    if (serverName == nullptr || handle == nullptr || serverNameLength < 1 ||
        serverNameLength > static_cast<int32_t>(kServerNameMax) || languageLength < 0 ||
        languageLength > kLanguageSize - 1 || lang == nullptr || credentials == nullptr)
        return wZEBTraceError(ZEB_INVALID_PARAMETER);
    if (credentials->size != ZEB_CREDENTIALS_SIZE) return wZEBTraceError(ZEB_INVALID_AUTH_ID);

    Opening opening{};
    ZebWiper wipeOpening(&opening, sizeof opening);
    rc = formOpening(serverName, serverNameLength, credentials, lang, languageLength, &opening);
    if (rc != ZEB_SUCCESS) return rc;

    ZebContextPtr context = zebNewExchangeContext();
    if (!context) return wZEBTraceError(ZEB_NO_MEMORY);
    fillOpeningContext(context.get(), opening, config);

    // From here on every failure closes the connection the exchange
    // made.
    ConnectionOwner connection(context.get());
    rc = TKW_xchange_text(context.get());
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);

    // The answer.
    int32_t serverError = 0;
    char message[513] = {0};
    char salt2[30] = {0};
    char serverHash[30] = {0};
    rc = wZEBParseOpenSessionResp(context->respData, &serverError, message, sizeof message,
                                  salt2, sizeof salt2, serverHash, sizeof serverHash);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);
    if (serverError != 0) {
        wZEBTrace("%s", message);
        return serverError;
    }

    rc = listSession(opening, config, *context, salt2, credentials, handle);
    if (rc != ZEB_SUCCESS) return rc;
    connection.release();
    return ZEB_SUCCESS;
}

ResultCode vZEBCloseSession(SessionHandle handle) {
    wZEBTrace("vZEBCloseSession(%d)", handle);

    SessionRecord *record = nullptr;
    ResultCode rc = wZEBGetSessionInfoFromTable(handle, &record);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);

    ZebContextPtr context = zebNewExchangeContext();
    if (!context) return ZEB_NO_MEMORY;
    wZEBFillExchangeContext(context.get(), record, OPC_CLOSE_SESSION, "");

    // The close does not depend on the server hearing of it.
    rc = TKW_xchange_text(context.get());
    if (rc != ZEB_SUCCESS) wZEBRecordError(handle, rc);

    // The context holds the session's socket, or the one the exchange made
    // when the session had none. The record forgets it once closed, so that
    // nothing closes the number again after it has been reused.
    if (context->socketHandle > 0) TKN_closesocket(context->socketHandle);
    record->socketHandle = 0;

    rc = wZEBRemoveSessionFromTable(handle);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);
    return ZEB_SUCCESS;
}
