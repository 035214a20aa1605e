// The opening request's former and its answer's parser.
#include "ops/open_request.h"

#include <cstring>

#include "ops/body.h"
#include "ops/response.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "protect/base64.h"
#include "trace/redact.h"
#include "trace/trace.h"
#include "xml/reader.h"

namespace {
constexpr int kRequestBufferSize = 1025;
constexpr int kResponseChars = 980;
constexpr int kResponseElements = 5;
constexpr int kErrMsgChars = 717;
}  // namespace

ResultCode wZEBFormOpenSessionReqData(const OpenSessionRequest *request, char *out,
                                      int outSize) {
    if (request == nullptr || out == nullptr) return ZEB_INVALID_PARAMETER;

    // The record's fields are read no further than their widths.
    OpenSessionRequest r;
    // The record will hold the client proof, so the wiper stands before the first copy and covers
    // every return.
    ZebWiper wipeRecord(&r, sizeof r);
    // The width of each source field limits the read, so an unterminated field cannot run into the
    // next one. The copies are terminated, which the trace and the body calls rely on.
    zebCopyText(r.UserID, sizeof r.UserID, request->UserID, sizeof request->UserID);
    zebCopyText(r.AuthnType, sizeof r.AuthnType, request->AuthnType, sizeof request->AuthnType);
    zebCopyText(r.Salt1, sizeof r.Salt1, request->Salt1, sizeof request->Salt1);
    zebCopyText(r.Hash, sizeof r.Hash, request->Hash, sizeof request->Hash);
    zebCopyText(r.ClientIPAddr, sizeof r.ClientIPAddr, request->ClientIPAddr,
                sizeof request->ClientIPAddr);
    zebCopyText(r.SysUserName, sizeof r.SysUserName, request->SysUserName,
                sizeof request->SysUserName);

    // The proof is replaced by a fixed text, and of the authentication type only the length is
    // shown.
    wZEBTrace("wZEBFormOpenSessionReqData(%s, %d, %s, %s, %s, %s)", r.UserID,
              static_cast<int>(std::strlen(r.AuthnType)), r.Salt1, kZebRedacted, r.ClientIPAddr,
              r.SysUserName);

    // From here on a failure leaves out empty. The test is needed because outSize has not been
    // checked yet, and a negative one would become a huge size in the cast.
    if (outSize > 0) std::memset(out, 0, static_cast<size_t>(outSize));
    char body[kRequestBufferSize];
    ZebWiper wipeBody(body, sizeof body);
    BodyWriter w = bodyWriter(body, sizeof body);
    bodyOpen(w, "ReqOpenSession");
    bodyBase64Element(w, "UserID", r.UserID);
    bodyBase64Element(w, "AuthnType", r.AuthnType);
    // Salt1 and Hash are base64 already and go in as they are; encoding them again would change
    // what the server reads. The other fields are plain text and are encoded.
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

    // The body holds the proof, so it is traced through the redacting call.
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
    // Only salt and serverError are preset. message and hash keep what they held until their
    // element turns up.
    std::memset(salt, 0, static_cast<size_t>(saltSize));
    *serverError = 0;
    char copy[kResponseChars + 1] = {0};
    zebCopyText(copy, sizeof copy, body, kResponseChars);

    // Goes in as the room in the list and comes back as the number of elements read, the root
    // included.
    int count = kResponseElements;
    ResultCode rc = wZEBXmlParse(copy, static_cast<int>(std::strlen(copy)), elements.get(),
                                 &count);
    if (rc != ZEB_SUCCESS) return rc;
    // Five is, for example, the root with ErrorCode, ErrMsg, Salt2 and Hash; three is the root
    // with two children.
    if (count != 5 && count != 3) return ZEB_INVALID_SERVER_DATA;
    const XmlElement *list = elements.get();
    if (!zebAnswerRoot(list[0], "RespOpenSession")) return ZEB_INVALID_SERVER_DATA;

    // The root is counted already, so the total can be compared with the same 5 and 3 at the end.
    int recognised = 1;
    for (int i = 1; i < count; ++i) {
        const XmlElement &e = list[i];
        if (zebNamed(e, "ErrorCode")) {
            if (!zebReadErrorCode(e.text, serverError)) return ZEB_INVALID_SERVER_DATA;
            ++recognised;
        } else if (zebNamed(e, "Salt2")) {
            // Stored in base64 as received, the form in which the handshake's texts are joined.
            zebCopyText(salt, static_cast<size_t>(saltSize), e.text);
            ++recognised;
        } else if (zebNamed(e, "Hash")) {
            zebCopyText(hash, static_cast<size_t>(hashSize), e.text);
            ++recognised;
        } else if (zebNamed(e, "ErrMsg")) {
            char coded[kErrMsgChars + 1] = {0};
            // At most 717 coded characters are taken, 179 groups of four or about 537 bytes
            // decoded. The copy into message cuts that to messageSize.
            zebCopyText(coded, sizeof coded, e.text, kErrMsgChars);
            // The decoder refuses no input; nothing back means no memory.
            ZebPtr<char> decoded(wZEBBase64DecodeNew(coded, nullptr));
            if (!decoded) return ZEB_NO_MEMORY;
            zebCopyText(message, static_cast<size_t>(messageSize), decoded.get());
            ++recognised;
        }
    }
    // An unknown child is passed over but not counted: five elements with one unknown give 4 and
    // are refused. The outputs may have been written by then, so they count only on success.
    return recognised == 5 || recognised == 3 ? ZEB_SUCCESS : ZEB_INVALID_SERVER_DATA;
}
