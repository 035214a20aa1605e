/*
 * Runs three queries against the server, for lock selectors, licence counts and an activation
 * count, each sending one text and reading a short answer. A query function checks its arguments,
 * records a refusal on the session or packs the text and the caller's output pointers into one
 * record. That record goes to the frame together with a former and a parser fixed at compile time.
 * The three formers share one routine, since their bodies differ only in names and size. The
 * parsers that take a room do the work, and the ones without it call them with a null room.
 */
#include "ops/queries.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "net/envelope.h"
#include "ops/body.h"
#include "ops/frame.h"
#include "ops/response.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "text/number.h"
#include "trace/trace.h"

namespace {

// Each writer gets one byte less than its request size, because the buffer it works in is counted
// as writer size plus one.
constexpr int kLockSelWriterSize = ZEB_LOCK_SEL_REQUEST_SIZE - 1;
constexpr int kLicCountWriterSize = ZEB_LIC_COUNT_REQUEST_SIZE - 1;
constexpr int kActivationWriterSize = ZEB_ACTIVATION_REQUEST_SIZE - 1;
// Sizes the working array shared by the three queries, so it has to be the largest of the writer
// sizes above.
constexpr int kLargestWriterSize = kLockSelWriterSize;
constexpr int32_t kMaxAuthCodeLength = 512;
constexpr int32_t kMaxGroupNameLength = 50;

constexpr int kLockSelChars = 1750;
constexpr int kLockSelElements = 9;
constexpr int kLicCountChars = 850;
constexpr int kLicCountElements = 5;
constexpr int kActivationChars = 600;
// The root and up to three children, in line with the 3 or 4 elements the parser accepts.
constexpr int kActivationElements = 4;

// How far a length-counted text may be printed: never beyond its length.
int shown(const char *text, int32_t length) {
    // Serves as the precision of a %.*s. The traces run before the arguments are checked, and a
    // negative precision would count as none given and print on to the next NUL; a null text or a
    // length of zero or less therefore gives 0.
    return text != nullptr && length > 0 ? length : 0;
}

// root holding one element child with the base64 form of text, built in a
// working buffer of writerSize + 1 bytes and copied to out.
ResultCode formSingle(const char *root, const char *child, const char *text, int writerSize,
                      char *out, int outSize) {
    // Cleared before anything can fail, so that an error return does not leave an earlier body in
    // out.
    wZEBXmlClearBuffer(out, outSize);
    char work[kLargestWriterSize + 1];
    // The array is sized for the largest known query. A new query with a larger writer is stopped
    // here instead of writing past the end.
    if (writerSize > kLargestWriterSize) return ZEB_INTERNAL_ERROR;
    BodyWriter w = bodyWriter(work, writerSize);
    bodyOpen(w, root);
    bodyBase64Element(w, child, text);
    bodyClose(w, root);
    // The body calls return nothing to test; a failure in one of them is found in the writer's
    // status.
    if (w.status != ZEB_SUCCESS) return w.status;
    size_t length = std::strlen(work);
    // The body is copied whole with its terminator or not at all: 200 characters need an outSize
    // of 201.
    if (static_cast<size_t>(outSize) < length + 1) return ZEB_BUFFER_TOO_SMALL;
    std::memcpy(out, work, length + 1);
    wZEBTrace("XML Request Data- %s", out);
    return ZEB_SUCCESS;
}

// A Reqd, Float or Min value: hexadecimal digits, optionally after 0x,
// within the attribute's field; saturating at 0xFFFFFFFF, kept as the bit
// pattern.
bool readHex(const char *value, int32_t *out) {
    static constexpr ZebNumberRule kHex = {16, 0, UINT32_MAX, true, false};
    // The most characters that may be read from the field, its last byte being left to the
    // terminator.
    size_t n = sizeof(XmlElement::attributes[0]) - 1;
    // value[1] is read only after a '0', so an empty value is no problem. Skipping the prefix
    // shortens the limit by the same two characters, which keeps the read inside the field. "0x1F"
    // leaves "1F", read as 31.
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        value += 2;
        n -= 2;
    }
    int64_t number = 0;
    // A value that cannot be read leaves *out as it was. "FFFFFFFF" is read as 4294967295 and
    // stored as -1, the same 32 bits.
    if (!zebReadNumber(value, n, kHex, &number)) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(number));
    return true;
}

// The Reqd, Float and Min attributes of a selector element into the three
// fields; other attributes are skipped. A missing attribute leaves its field
// as it is (0, since the record was cleared).
ResultCode readSelector(const XmlElement &element, int32_t *reqd, int32_t *floating,
                        int32_t *min) {
    // The count is of strings, not of pairs: names stand at even places and their values right
    // after them. The ten strings allowed are five pairs.
    int strings = element.attributeCount;
    if (strings > 10) strings = 10;
    // The test on i + 1 drops a name without a value. With five strings the loop takes the pairs
    // at 0 and 2 and stops at 4, because 5 < 5 is false.
    for (int i = 0; i + 1 < strings; i += 2) {
        const char *name = element.attributes[i];
        int32_t *field = std::strcmp(name, "Reqd") == 0    ? reqd
                         : std::strcmp(name, "Float") == 0 ? floating
                         : std::strcmp(name, "Min") == 0   ? min
                                                           : nullptr;
        if (field == nullptr) continue;
        // One bad value fails the whole answer, though fields read before it have been set
        // already.
        if (!readHex(element.attributes[i + 1], field)) return ZEB_INVALID_SERVER_DATA;
    }
    return ZEB_SUCCESS;
}

// ---- operations: the frame's callbacks --------------------------------------

// The arguments of a query: the one counted text it sends (an
// authorization code or a group name) and the caller's outputs its answer
// fills.
struct QueryArgs {
    const char *text;
    int32_t textLength;
    // A query sets the outputs it fills and leaves the others null; its parser must use no others.
    LockSelectorInfo *info;
    int32_t *totalCount;
    int32_t *groupCount;
    int32_t *activationCount;
};

// The former is a template argument, so each query gets a plain function with the signature the
// frame calls. The counted text need not be terminated, so it is copied with a terminator for the
// former and freed when the call ends.
template <ResultCode (*Former)(const char *, char *, int)>
ResultCode formQuery(QueryArgs &args, char *out, int outSize) {
    ZebPtr<char> text = zebCopyCounted(args.text, args.textLength);
    if (!text) return ZEB_NO_MEMORY;
    return Former(text.get(), out, outSize);
}

// args is taken by value and the operation keeps its address, so both live in this call until
// wZEBRunOperation returns. Nothing may hold on to them afterwards.
template <ResultCode (*Former)(const char *, char *, int),
          ResultCode (*Parse)(QueryArgs &, const ZebParseRoom *, const char *, int32_t *, char *,
                              int)>
ResultCode runQuery(SessionHandle handle, int32_t opCode, int32_t requestSize, QueryArgs args) {
    const ZebOperation operation =
        zebOperationOf<QueryArgs, formQuery<Former>, Parse>(opCode, requestSize, &args);
    return wZEBRunOperation(handle, &operation);
}

// This and the next two callbacks take from the record the outputs their parser needs and pass the
// rest straight on, so that the parsers need not know QueryArgs.
ResultCode parseLockSel(QueryArgs &a, const ZebParseRoom *room, const char *body, int32_t *error,
                        char *message, int size) {
    return zebParseLockSelIn(room, body, error, message, size, a.info);
}

ResultCode parseLicCount(QueryArgs &a, const ZebParseRoom *room, const char *body, int32_t *error,
                         char *message, int size) {
    return zebParseLicCountIn(room, body, error, message, size, a.totalCount, a.groupCount);
}

ResultCode parseActivation(QueryArgs &a, const ZebParseRoom *room, const char *body,
                           int32_t *error, char *message, int size) {
    return zebParseActivationIn(room, body, error, message, size, a.activationCount);
}

}  // namespace

// ---- formers ------------------------------------------------------------------

ResultCode wZEBFormLockSelReqData(const char *authCode, char *out, int outSize) {
    wZEBTrace("wZEBFormLockSelReqData(%s)", authCode != nullptr ? authCode : "");
    if (authCode == nullptr || out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    return formSingle("ReqLockSel", "AuthCode", authCode, kLockSelWriterSize, out, outSize);
}

ResultCode wZEBFormLicCountReqData(const char *groupName, char *out, int outSize) {
    if (groupName == nullptr || out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    wZEBTrace("wZEBFormLicCountReqData(%s)", groupName);
    return formSingle("ReqLicCount", "TGroup", groupName, kLicCountWriterSize, out, outSize);
}

ResultCode wZEBFormActivationReqData(const char *authCode, char *out, int outSize) {
    if (authCode == nullptr || out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    return formSingle("ReqActivation", "AuthCode", authCode, kActivationWriterSize, out,
                      outSize);
}

// ---- parsers ------------------------------------------------------------------

ResultCode zebParseLockSelIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                             char *message, int messageSize, LockSelectorInfo *info) {
    wZEBTrace("wZEBParseLockSelResp(%s)", body != nullptr ? body : "");
    if (body == nullptr || serverError == nullptr || info == nullptr || message == nullptr ||
        messageSize < 1)
        return ZEB_INVALID_PARAMETER;

    ZebBodyList list;
    // This call is given no root name, so the root is tested below, and a wrong one is answered
    // with ZEB_INVALID_XML.
    ResultCode rc = zebParseBody(room, body, kLockSelChars, kLockSelElements, &list);
    if (rc != ZEB_SUCCESS) return rc;
    // The record is cleared only once the body has been parsed, so a body that cannot be parsed
    // leaves it alone. Its size field is cleared too and set again at the very end: a failure in
    // between leaves it 0, and the request function refuses such a record until the caller sets
    // the size anew.
    std::memset(info, 0, sizeof *info);
    const XmlElement *e = list.entries;
    const int elements = list.count;
    if (elements < 1 || !zebAnswerRoot(e[0], "RespLockSel"))
        return ZEB_INVALID_XML;

    // A selector counts only after a positive count of its kind.
    int32_t serverCount = 0;
    int32_t clientCount = 0;
    for (int i = 0; i < elements; ++i) {
        // The branch is empty on purpose: the outcome of reading the refusal is in rc, which the
        // test at the end of the loop handles for all branches.
        if (zebTakeRefusal(e[i], serverError, message, messageSize, &rc)) {
        } else if (zebNamed(e[i], "NumSrvLocks")) {
            serverCount = info->NumSrvLocks = zebReadInt(e[i].text);
        } else if (zebNamed(e[i], "SrvLockSel")) {
            // The order in the answer matters. NumSrvLocks of 1 followed by SrvLockSel fills the
            // three fields; the other way round the count is still 0 and they stay 0. With several
            // selectors a later one overwrites the attributes it repeats.
            if (serverCount > 0) rc = readSelector(e[i], &info->srvReqd, &info->srvFloat, &info->srvMin);
        } else if (zebNamed(e[i], "NumClLocks")) {
            clientCount = info->NumClLocks = zebReadInt(e[i].text);
        } else if (zebNamed(e[i], "ClientLockSel")) {
            if (clientCount > 0) rc = readSelector(e[i], &info->clReqd, &info->clFloat, &info->clMin);
        } else if (zebNamed(e[i], "NumSubnets")) {
            info->NumSubnets = zebReadInt(e[i].text);
        }
        // Catches failures both from a refusal and from a selector, so a new branch only has to
        // set rc.
        if (rc != ZEB_SUCCESS) return rc;
    }
    // Set last, so a filled size tells that the whole answer was read.
    info->size = ZEB_LOCK_SELECTOR_FILLED_SIZE;
    return ZEB_SUCCESS;
}

ResultCode zebParseLicCountIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                              char *message, int messageSize, int32_t *totalCount,
                              int32_t *groupCount) {
    if (body == nullptr || serverError == nullptr || totalCount == nullptr ||
        groupCount == nullptr || message == nullptr || messageSize < 1)
        return ZEB_INVALID_PARAMETER;

    ZebBodyList list;
    // The name of the root is checked inside this call, so the loop below looks only for the
    // elements it wants.
    ResultCode rc =
        zebParseAnswer(room, body, kLicCountChars, kLicCountElements, "RespLicCount", &list);
    if (rc != ZEB_SUCCESS) return rc;
    const XmlElement *e = list.entries;
    const int elements = list.count;

    // Neither count is preset: an element missing from the answer, as in a refusal, leaves the
    // caller's value as it was. ZEB_SUCCESS means only that the answer was read, and serverError
    // tells whether the server agreed.
    for (int i = 0; i < elements; ++i) {
        if (zebTakeRefusal(e[i], serverError, message, messageSize, &rc)) {
            if (rc != ZEB_SUCCESS) return rc;
        } else if (zebNamed(e[i], "TotalCount")) {
            *totalCount = zebReadInt(e[i].text);
        } else if (zebNamed(e[i], "GroupCount")) {
            *groupCount = zebReadInt(e[i].text);
        }
    }
    return ZEB_SUCCESS;
}

ResultCode zebParseActivationIn(const ZebParseRoom *room, const char *body,
                                int32_t *serverError, char *message, int messageSize,
                                int32_t *activationCount) {
    // The same entry line as the authorization response parser.
    wZEBTrace("wZEBParseAuthCodeResp(%s)", body != nullptr ? body : "");
    if (body == nullptr || serverError == nullptr || activationCount == nullptr ||
        message == nullptr || messageSize < 1)
        return ZEB_INVALID_PARAMETER;
    *serverError = 0;

    ZebBodyList list;
    ResultCode rc = zebParseBody(room, body, kActivationChars, kActivationElements, &list);
    if (rc != ZEB_SUCCESS) return rc;
    const int elements = list.count;
    // The root is included in the number. The test also makes sure that the list is not empty
    // before its first entry is read.
    if (elements < 3 || elements > 4) return ZEB_INVALID_SERVER_DATA;
    const XmlElement *e = list.entries;
    if (!zebAnswerRoot(e[0], "RespActivation"))
        return ZEB_INVALID_SERVER_DATA;

    // The root is not counted here, unlike in the parser of the opening answer, so a full answer
    // gives 3 and not 4.
    int recognised = 0;
    for (int i = 0; i < elements; ++i) {
        if (zebNamed(e[i], "ErrorCode")) {
            if (!zebReadErrorCode(e[i].text, serverError)) return ZEB_INVALID_SERVER_DATA;
            ++recognised;
        } else if (zebNamed(e[i], "activationCount")) {
            *activationCount = zebReadInt(e[i].text);
            ++recognised;
        } else if (zebNamed(e[i], "ErrMsg")) {
            // Failures of the decoding are passed on as they are, so they stay distinct from an
            // answer of the wrong shape.
            rc = zebDecodeServerMessage(e[i].text, message, messageSize);
            if (rc != ZEB_SUCCESS) return rc;
            ++recognised;
        }
    }
    // Three elements need both children known. With four, one unknown child still gives 2 and
    // passes, while two unknown ones give 1 and are refused.
    return recognised == 2 || recognised == 3 ? ZEB_SUCCESS : ZEB_INVALID_SERVER_DATA;
}

// With no room of a session at hand, the null makes the parse use a list of its own; the same
// holds for the two functions below.
ResultCode wZEBParseLockSelResp(const char *body, int32_t *serverError, char *message,
                                int messageSize, LockSelectorInfo *info) {
    return zebParseLockSelIn(nullptr, body, serverError, message, messageSize, info);
}

ResultCode wZEBParseLicCountResp(const char *body, int32_t *serverError, char *message,
                                 int messageSize, int32_t *totalCount, int32_t *groupCount) {
    return zebParseLicCountIn(nullptr, body, serverError, message, messageSize, totalCount,
                              groupCount);
}

ResultCode wZEBParseActivationResp(const char *body, int32_t *serverError, char *message,
                                   int messageSize, int32_t *activationCount) {
    return zebParseActivationIn(nullptr, body, serverError, message, messageSize,
                                activationCount);
}

// ---- operations -----------------------------------------------------------------

ResultCode vZEBRequestLockSelector(SessionHandle handle, const char *authCode,
                                   int32_t authCodeLength, int32_t reserved,
                                   LockSelectorInfo *info, const int32_t *infoSize,
                                   int32_t /*reserved2: not read*/) {
    wZEBTrace("vZEBRequestLockSelector(%d, %.*s, %d)", handle, shown(authCode, authCodeLength),
              authCode != nullptr ? authCode : "", authCodeLength);
    // The null tests stand before the tests that read through infoSize and info. The size is
    // required both in the argument and in the record itself, so a caller built for another layout
    // is refused before the record is written.
    if (authCode == nullptr || info == nullptr || infoSize == nullptr || *infoSize <= 0 ||
        authCodeLength < 1 || authCodeLength > kMaxAuthCodeLength || reserved != 0 ||
        *infoSize != ZEB_LOCK_SELECTOR_SIZE || info->size != ZEB_LOCK_SELECTOR_SIZE)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    // The request size given here is one more than the size of the writer that formSingle uses, so
    // the two must be changed together.
    return runQuery<wZEBFormLockSelReqData, parseLockSel>(handle, OPC_LOCK_SEL, ZEB_LOCK_SEL_REQUEST_SIZE,
                            QueryArgs{authCode, authCodeLength, info, nullptr, nullptr, nullptr});
}

ResultCode vZEBGetLicenseCount(SessionHandle handle, const char *groupName,
                               int32_t groupNameLength, int32_t *totalCount,
                               int32_t *groupCount, int32_t /*reserved: not read*/) {
    wZEBTrace("vZEBGetLicenseCount(%d, %.*s, %d)", handle, shown(groupName, groupNameLength),
              groupName != nullptr ? groupName : "", groupNameLength);
    // Refusals go through wZEBRecordError so that the error is also kept for the session, not just
    // returned.
    if (groupName == nullptr || groupNameLength < 1 || groupNameLength > kMaxGroupNameLength ||
        totalCount == nullptr || groupCount == nullptr)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    // The outputs are placed by position, in the order info, totalCount, groupCount,
    // activationCount. The three counts have the same type, so the compiler would not notice two
    // of them swapped.
    return runQuery<wZEBFormLicCountReqData, parseLicCount>(handle, OPC_LIC_COUNT, ZEB_LIC_COUNT_REQUEST_SIZE,
                            QueryArgs{groupName, groupNameLength, nullptr, totalCount, groupCount, nullptr});
}

ResultCode vZEBRequestActivation(SessionHandle handle, const char *authCode,
                                 int32_t authCodeLength, int32_t *activationCount,
                                 int32_t /*reserved: not read*/) {
    wZEBTrace("vZEBRequestActivation(%d, %.*s, %d)", handle, shown(authCode, authCodeLength),
              authCode != nullptr ? authCode : "", authCodeLength);
    if (authCode == nullptr || authCodeLength < 1 || authCodeLength > kMaxAuthCodeLength ||
        activationCount == nullptr)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    // The parser sets activationCount only when its element is in the answer, so a refusal can
    // leave the caller's value as it was.
    return runQuery<wZEBFormActivationReqData, parseActivation>(handle, OPC_ACTIVATION, ZEB_ACTIVATION_REQUEST_SIZE,
                            QueryArgs{authCode, authCodeLength, nullptr, nullptr, nullptr, activationCount});
}
