#include "ops/session.h"

#include <cerrno>
#include <arpa/inet.h>
#include <climits>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include "config/config.h"
#include "core/errors.h"
#include "core/session_table.h"
#include "protect/base64.h"
#include "protect/digest.h"
#include "net/envelope.h"
#include "net/exchange.h"
#include "sockets/localhost.h"
#include "protect/salt.h"
#include "sockets/socket_layer.h"
#include "ops/body.h"
#include "ops/frame.h"
#include "ops/response.h"
#include "platform/alloc.h"
#include "platform/interfaces.h"
#include "platform/strings.h"
#include "platform/user.h"
#include "text/convert.h"
#include "text/helpers.h"
#include "trace/redact.h"
#include "trace/trace.h"
#include "xml/reader.h"

namespace {

// Widths of the caller's credential fields; a field need not be terminated.
constexpr size_t kAuthnTypeWidth = sizeof(UserCredentials::authnType);
constexpr size_t kUserIdWidth = sizeof(UserCredentials::userId);
constexpr size_t kPasswordWidth = sizeof(UserCredentials::password);
constexpr size_t kPasswordUsed = 128;

constexpr int kRequestBufferSize = 1025;
constexpr int kResponseChars = 980;
constexpr int kResponseElements = 5;
constexpr int kErrMsgChars = 717;
constexpr size_t kServerNameMax = 64;
constexpr int kUtf8NameSize = 128;
constexpr int kLanguageSize = 16;

// Wipes a local holding secret bytes when it goes out of scope.
class Wiper {
public:
    Wiper(void *block, size_t size) : block_(block), size_(size) {}
    ~Wiper() { OPENSSL_cleanse(block_, size_); }
    Wiper(const Wiper &) = delete;
    Wiper &operator=(const Wiper &) = delete;

private:
    void *block_;
    size_t size_;
};

// A base64 text from wZEBBase64EncodeNew; it may hold a secret, so it is
// wiped when freed.
struct SecretTextDeleter {
    void operator()(char *text) const {
        if (text != nullptr) zebFreeSecret(text, std::strlen(text) + 1);
    }
};
using SecretText = std::unique_ptr<char, SecretTextDeleter>;

struct RecordDeleter {
    void operator()(SessionRecord *record) const { wZEBFreeSessionRecord(record); }
};
using RecordPtr = std::unique_ptr<SessionRecord, RecordDeleter>;

// Base64 text of a digest into out; ZEB_NO_MEMORY when the text could not
// be had.
ResultCode digestText(const unsigned char *digest, char *out, int outSize) {
    SecretText text(wZEBBase64EncodeNew(digest, ZEB_DIGEST_SIZE));
    if (!text) return ZEB_NO_MEMORY;
    if (std::strlen(text.get()) >= static_cast<size_t>(outSize)) return ZEB_BUFFER_TOO_SMALL;
    zebCopyText(out, static_cast<size_t>(outSize), text.get());
    return ZEB_SUCCESS;
}

// SHA-1 of the concatenation of up to four terminated texts (null ones
// count as empty).
ResultCode digestOfTexts(const char *a, const char *b, const char *c, const char *d,
                         unsigned char digest[ZEB_DIGEST_SIZE]) {
    // U (192), P (28), S1 (28), S2 (29): the handshake's texts.
    char joined[ZEB_USER_ID_UTF8_SIZE + 3 * 30] = {0};
    Wiper wipe(joined, sizeof joined);
    for (const char *part : {a, b, c, d}) {
        if (part != nullptr && !zebAppendText(joined, sizeof joined, part))
            return ZEB_INVALID_PARAMETER;
    }
    return wZEBComputeDigest(joined, static_cast<int>(std::strlen(joined)), digest,
                             ZEB_DIGEST_SIZE);
}

// Closes a connection the opening exchange left behind.
void closeConnection(int socket) {
    if (socket > 0) TKN_closesocket(socket);
}

}  // namespace

ResultCode wZEBGetInterfaceAddress(char *buffer, int size) {
    if (buffer == nullptr || size < 16) return ZEB_INVALID_PARAMETER;
    zebCopyText(buffer, static_cast<size_t>(size), "127.0.0.1");
    struct ifaddrs *list = nullptr;
    if (zebGetInterfaces(&list) != 0) return ZEB_SUCCESS;
    for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        struct in_addr address = reinterpret_cast<struct sockaddr_in *>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) continue;
        zebCopyText(buffer, static_cast<size_t>(size), text);
        break;
    }
    zebFreeInterfaces(list);
    return ZEB_SUCCESS;
}

ResultCode wZEBPasswordDigestText(const char *password, char *out, int outSize) {
    if (password == nullptr || out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    char copy[kPasswordUsed + 1] = {0};
    unsigned char digest[ZEB_DIGEST_SIZE] = {0};
    Wiper wipeCopy(copy, sizeof copy);
    Wiper wipeDigest(digest, sizeof digest);
    zebCopyText(copy, sizeof copy, password, kPasswordUsed);
    ResultCode rc = wZEBComputeDigest(copy, static_cast<int>(std::strlen(copy)), digest,
                                      sizeof digest);
    if (rc != ZEB_SUCCESS) return rc;
    return digestText(digest, out, outSize);
}

ResultCode wZEBClientProof(const char *userId, const char *passwordDigest,
                           const char *salt1, char *out, int outSize) {
    if (out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    unsigned char digest[ZEB_DIGEST_SIZE] = {0};
    Wiper wipe(digest, sizeof digest);
    ResultCode rc = digestOfTexts(userId, passwordDigest, salt1, nullptr, digest);
    if (rc != ZEB_SUCCESS) return rc;
    return digestText(digest, out, outSize);
}

ResultCode wZEBDeriveSessionKey(const char *userId, const char *passwordDigest,
                                const char *salt1, const char *salt2,
                                unsigned char key[16]) {
    if (key == nullptr) return ZEB_INVALID_PARAMETER;
    unsigned char digest[ZEB_DIGEST_SIZE] = {0};
    Wiper wipe(digest, sizeof digest);
    ResultCode rc = digestOfTexts(userId, passwordDigest, salt1, salt2, digest);
    if (rc != ZEB_SUCCESS) return rc;
    std::memcpy(key, digest, 16);
    return ZEB_SUCCESS;
}

ResultCode wZEBFormOpenSessionReqData(const OpenSessionRequest *request, char *out,
                                      int outSize) {
    if (request == nullptr || out == nullptr) return ZEB_INVALID_PARAMETER;

    // The record's fields are read no further than their widths.
    OpenSessionRequest r;
    Wiper wipeRecord(&r, sizeof r);
    zebCopyText(r.UserID, sizeof r.UserID, request->UserID, sizeof request->UserID);
    zebCopyText(r.AuthnType, sizeof r.AuthnType, request->AuthnType, sizeof request->AuthnType);
    zebCopyText(r.Salt1, sizeof r.Salt1, request->Salt1, sizeof request->Salt1);
    zebCopyText(r.Hash, sizeof r.Hash, request->Hash, sizeof request->Hash);
    zebCopyText(r.ClientIPAddr, sizeof r.ClientIPAddr, request->ClientIPAddr,
                sizeof request->ClientIPAddr);
    zebCopyText(r.SysUserName, sizeof r.SysUserName, request->SysUserName,
                sizeof request->SysUserName);

    wZEBTrace("wZEBFormOpenSessionReqData(%s, %d, %s, %s, %s, %s)", r.UserID,
              static_cast<int>(std::strlen(r.AuthnType)), r.Salt1, kZebRedacted, r.ClientIPAddr,
              r.SysUserName);

    if (outSize > 0) std::memset(out, 0, static_cast<size_t>(outSize));
    char body[kRequestBufferSize];
    Wiper wipeBody(body, sizeof body);
    BodyWriter w = bodyWriter(body, sizeof body);
    bodyOpen(w, "ReqOpenSession");
    bodyBase64Element(w, "UserID", r.UserID);
    bodyBase64Element(w, "AuthnType", r.AuthnType);
    bodyOpen(w, "Salt1");
    bodyText(w, r.Salt1);
    bodyClose(w, "Salt1");
    bodyOpen(w, "Hash");
    bodyText(w, r.Hash);
    bodyClose(w, "Hash");
    bodyBase64Element(w, "ClientIPAddr", r.ClientIPAddr);
    bodyBase64Element(w, "SysUserName", r.SysUserName);
    bodyClose(w, "ReqOpenSession");
    if (w.status != ZEB_SUCCESS) return w.status;

    // The body goes out whole or not at all: it needs its terminator too.
    size_t length = std::strlen(body);
    if (outSize <= 0 || length >= static_cast<size_t>(outSize)) return ZEB_BUFFER_TOO_SMALL;
    zebCopyText(out, static_cast<size_t>(outSize), body);

    zebTraceRedacted("XML Request Data- ", body, "");
    return ZEB_SUCCESS;
}

ResultCode wZEBParseOpenSessionResp(const char *body, int32_t *serverError,
                                    char *message, int messageSize, char *salt,
                                    int saltSize, char *hash, int hashSize) {
    zebTraceRedacted("wZEBParseOpenSessionResp(", body != nullptr ? body : "", ")");
    if (body == nullptr || serverError == nullptr || salt == nullptr || hash == nullptr ||
        message == nullptr || saltSize < 29 || hashSize < 29 || messageSize < 512)
        return ZEB_INVALID_PARAMETER;

    ZebPtr<XmlElement> elements = zebNewZeroed<XmlElement>(kResponseElements);
    if (!elements) return ZEB_NO_MEMORY;
    std::memset(salt, 0, static_cast<size_t>(saltSize));
    *serverError = 0;
    char copy[kResponseChars + 1] = {0};
    zebCopyText(copy, sizeof copy, body, kResponseChars);

    int count = kResponseElements;
    ResultCode rc = wZEBXmlParse(copy, static_cast<int>(std::strlen(copy)), elements.get(),
                                 &count);
    if (rc != ZEB_SUCCESS) return rc;
    if (count != 5 && count != 3) return ZEB_INVALID_SERVER_DATA;
    const XmlElement *list = elements.get();
    if (std::strcmp(list[0].name, "RespOpenSession") != 0 &&
        std::strcmp(list[0].name, "OtherError") != 0)
        return ZEB_INVALID_SERVER_DATA;

    int recognised = 1;
    for (int i = 1; i < count; ++i) {
        const XmlElement &e = list[i];
        if (zebNamed(e, "ErrorCode")) {
            if (!zebReadErrorCode(e.text, serverError)) return ZEB_INVALID_SERVER_DATA;
            ++recognised;
        } else if (zebNamed(e, "Salt2")) {
            zebCopyText(salt, static_cast<size_t>(saltSize), e.text);
            ++recognised;
        } else if (zebNamed(e, "Hash")) {
            zebCopyText(hash, static_cast<size_t>(hashSize), e.text);
            ++recognised;
        } else if (zebNamed(e, "ErrMsg")) {
            char coded[kErrMsgChars + 1] = {0};
            zebCopyText(coded, sizeof coded, e.text, kErrMsgChars);
            // The decoder refuses no input; nothing back means no memory.
            ZebPtr<char> decoded(wZEBBase64DecodeNew(coded, nullptr));
            if (!decoded) return ZEB_NO_MEMORY;
            zebCopyText(message, static_cast<size_t>(messageSize), decoded.get());
            ++recognised;
        }
    }
    return recognised == 5 || recognised == 3 ? ZEB_SUCCESS : ZEB_INVALID_SERVER_DATA;
}

ResultCode wZEBGetSystemUserName(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    std::memset(buffer, 0, static_cast<size_t>(size));
    char name[64] = {0};
    errno = 0;
    if (!zebGetUserName(name, sizeof name)) return errno == ENOMEM ? ZEB_NO_MEMORY : ZEB_FAILED;
    if (static_cast<size_t>(size) < std::strlen(name) + 1) return ZEB_BUFFER_TOO_SMALL;
    zebCopyText(buffer, static_cast<size_t>(size), name);
    return ZEB_SUCCESS;
}

ResultCode wZEBGetSystemUserNameUtf8(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    char name[64] = {0};
    ResultCode rc = wZEBGetSystemUserName(name, sizeof name);
    if (rc != ZEB_SUCCESS) return rc;
    char copy[64] = {0};
    zebCopyText(copy, sizeof copy, name, 63);
    // A loss in the conversion is not reported; no memory is.
    return zebAnsiToUtf8Status(copy, buffer, size);
}

ResultCode wZEBGetLocalAddress(char *buffer, int size) {
    if (buffer == nullptr || size < 16) return ZEB_INVALID_PARAMETER;
    std::memset(buffer, 0, static_cast<size_t>(size));

    char name[64] = {0};
    ResultCode rc = wZEBGetLocalHostName(name, sizeof name);
    if (rc != ZEB_SUCCESS) return ZEB_INTERNAL_ERROR;
    char nameUtf8[kUtf8NameSize] = {0};
    rc = zebAnsiToUtf8Status(name, nameUtf8, sizeof nameUtf8);
    if (rc != ZEB_SUCCESS) return rc;

    // Many hosts have a name without an address; the open must not fail
    // for that, so the interfaces stand in for it.
    struct hostent *entry = TKN_gethostbyname(nameUtf8);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_addr_list != nullptr &&
        entry->h_addr_list[0] != nullptr) {
        struct in_addr address {};
        size_t length = entry->h_length > 0 ? static_cast<size_t>(entry->h_length) : 0;
        std::memcpy(&address, entry->h_addr_list[0],
                    length < sizeof address ? length : sizeof address);
        const char *text = TKN_inet_ntoa(address);
        if (text != nullptr) {
            zebCopyText(buffer, static_cast<size_t>(size), text);
            return ZEB_SUCCESS;
        }
    }
    return wZEBGetInterfaceAddress(buffer, size);
}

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
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc == ZEB_NO_MEMORY ? rc : ZEB_INTERNAL_ERROR);

    // Settings. Defaults stand when the file is missing or invalid, but
    // not when it could not be read for want of memory: the session would
    // go to a port and with a time-out the caller did not configure.
    LibraryConfig config{};
    if (wZEBReadConfigFile(ZEB_CONFIG_FILE, &config) == ZEB_NO_MEMORY)
        return wZEBTraceError(ZEB_NO_MEMORY);
    wZEBSetTraceLevel(config.traceLevel);

    // Entry line; never the password.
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

    // Arguments.
    if (serverName == nullptr || handle == nullptr || serverNameLength < 1 ||
        serverNameLength > static_cast<int32_t>(kServerNameMax) || languageLength < 0 ||
        languageLength > kLanguageSize - 1 || lang == nullptr || credentials == nullptr)
        return wZEBTraceError(ZEB_INVALID_PARAMETER);
    if (credentials->size != ZEB_CREDENTIALS_SIZE) return wZEBTraceError(ZEB_INVALID_AUTH_ID);

    // P: the digest of the password's first 128 bytes.
    char passwordDigest[30] = {0};
    Wiper wipeDigest(passwordDigest, sizeof passwordDigest);
    rc = wZEBPasswordDigestText(credentials->password, passwordDigest,
                                           sizeof passwordDigest);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc == ZEB_NO_MEMORY ? rc : ZEB_INTERNAL_ERROR);
    static_assert(kPasswordWidth > kPasswordUsed);

    // S1.
    unsigned char saltBytes[ZEB_DIGEST_SIZE] = {0};
    if (wZEBGenerateSalt(saltBytes, sizeof saltBytes) != ZEB_SUCCESS)
        return wZEBTraceError(ZEB_INTERNAL_ERROR);
    char salt1[30] = {0};
    rc = digestText(saltBytes, salt1, sizeof salt1);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);

    // Language: empty or exactly "en-US".
    char language[kLanguageSize] = {0};
    zebCopyText(language, sizeof language, lang, static_cast<size_t>(languageLength));
    if (language[0] != '\0' && std::strcmp(language, "en-US") != 0)
        return wZEBTraceError(ZEB_LANGUAGE_NOT_SUPPORTED);

    // Server name and U in UTF-8.
    char name[kServerNameMax + 1] = {0};
    zebCopyText(name, sizeof name, serverName, static_cast<size_t>(serverNameLength));
    char serverHost[kUtf8NameSize + 1] = {0};
    rc = zebAnsiToUtf8Status(name, serverHost, kUtf8NameSize);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);
    char userIdCopy[kUserIdWidth + 1] = {0};
    zebCopyText(userIdCopy, sizeof userIdCopy, credentials->userId, kUserIdWidth);
    char userId[ZEB_USER_ID_UTF8_SIZE] = {0};
    rc = zebAnsiToUtf8Status(userIdCopy, userId, sizeof userId);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc);

    // The client proof.
    OpenSessionRequest request{};
    Wiper wipeRequest(&request, sizeof request);
    rc = wZEBClientProof(userId, passwordDigest, salt1, request.Hash, sizeof request.Hash);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc == ZEB_NO_MEMORY ? rc : ZEB_INTERNAL_ERROR);

    // Local facts.
    char systemUser[64] = {0};
    rc = wZEBGetSystemUserNameUtf8(systemUser, sizeof systemUser);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc == ZEB_NO_MEMORY ? rc : ZEB_INTERNAL_ERROR);
    char address[33] = {0};
    rc = wZEBGetLocalAddress(address, sizeof address);
    if (rc != ZEB_SUCCESS) return wZEBTraceError(rc == ZEB_NO_MEMORY ? rc : ZEB_INTERNAL_ERROR);

    // The request body.
    zebCopyText(request.UserID, sizeof request.UserID, userId);
    zebCopyText(request.AuthnType, sizeof request.AuthnType, credentials->authnType,
                kAuthnTypeWidth - 1);
    zebCopyText(request.Salt1, sizeof request.Salt1, salt1);
    zebCopyText(request.ClientIPAddr, sizeof request.ClientIPAddr, address, 32);
    zebCopyText(request.SysUserName, sizeof request.SysUserName, systemUser, 128);
    char body[kRequestBufferSize] = {0};
    Wiper wipeBody(body, sizeof body);
    rc = wZEBFormOpenSessionReqData(&request, body, sizeof body);
    if (rc != ZEB_SUCCESS)
        return wZEBTraceError(rc == ZEB_NO_MEMORY || rc == ZEB_BUFFER_TOO_SMALL
                                  ? rc
                                  : ZEB_INTERNAL_ERROR);

    // The exchange context: in the clear, no session yet.
    ZebContextPtr context = zebNewExchangeContext();
    if (!context) return wZEBTraceError(ZEB_NO_MEMORY);
    zebCopyText(context->clientVer, sizeof context->clientVer, ZEB_CLIENT_VERSION);
    zebCopyText(context->serverHost, sizeof context->serverHost, serverHost, 128);
    context->protocolFlags = config.protocol;
    context->serverPort = config.port;
    context->timeoutMinutes = config.timeoutMinutes;
    context->opCode = OPC_OPEN_SESSION;
    zebCopyText(context->reqData, sizeof context->reqData, body, ZEB_MAX_MESSAGE);
    zebCopyText(context->lang, sizeof context->lang, language, kLanguageSize - 1);
    context->seqNum = 0;

    // From here on every failure closes the connection the exchange
    // made.
    rc = TKW_xchange_text(context.get());
    if (rc != ZEB_SUCCESS) {
        closeConnection(context->socketHandle);
        return wZEBTraceError(rc);
    }

    // The answer.
    int32_t serverError = 0;
    char message[513] = {0};
    char salt2[30] = {0};
    char serverHash[30] = {0};
    rc = wZEBParseOpenSessionResp(context->respData, &serverError, message, sizeof message,
                                  salt2, sizeof salt2, serverHash, sizeof serverHash);
    if (rc != ZEB_SUCCESS) {
        closeConnection(context->socketHandle);
        return wZEBTraceError(rc);
    }
    if (serverError != 0) {
        closeConnection(context->socketHandle);
        wZEBTrace("%s", message);
        return serverError;
    }

    // The session key and the record.
    RecordPtr record(zebNewZeroed<SessionRecord>().release());
    if (!record) {
        closeConnection(context->socketHandle);
        return wZEBTraceError(ZEB_NO_MEMORY);
    }
    rc = wZEBDeriveSessionKey(userId, passwordDigest, salt1, salt2, record->sessionKey);
    if (rc != ZEB_SUCCESS) {
        closeConnection(context->socketHandle);
        return wZEBTraceError(ZEB_INTERNAL_ERROR);
    }
    record->size = static_cast<int32_t>(sizeof(SessionRecord));
    zebCopyText(record->serverHost, sizeof record->serverHost, serverHost, 128);
    record->protocol = config.protocol;
    record->port = config.port;
    record->timeoutMinutes = config.timeoutMinutes;
    record->seqNum = context->respSeqNum;
    record->socketHandle = context->socketHandle;
    zebCopyText(record->sessionId, sizeof record->sessionId, context->sessionId, 32);
    zebCopyText(record->serverVersion, sizeof record->serverVersion, context->serverVer, 19);
    zebCopyText(record->userId, sizeof record->userId, userId);
    zebCopyText(record->authnType, sizeof record->authnType, credentials->authnType, 63);
    zebCopyText(record->passwordHash, sizeof record->passwordHash, passwordDigest);
    zebCopyText(record->lang, sizeof record->lang, language, kLanguageSize - 1);

    // The table owns the record from a successful add on.
    rc = wZEBAddSessionToTable(record.get(), handle);
    if (rc != ZEB_SUCCESS) {
        closeConnection(context->socketHandle);
        return wZEBTraceError(rc == ZEB_NO_MEMORY ? rc : ZEB_INTERNAL_ERROR);
    }
    record.release();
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
    closeConnection(context->socketHandle);
    record->socketHandle = 0;

    rc = wZEBRemoveSessionFromTable(handle);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);
    return ZEB_SUCCESS;
}
