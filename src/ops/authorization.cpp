/*
 * Forms the XML bodies of two requests, one for an authorization code and one for a list of codes,
 * and parses their answers. A public call checks its arguments, gathers them in an argument record
 * on the stack and passes a form and a parse callback with it to wZEBRunOperation. Forming fills a
 * working buffer first and copies it out only when it is complete and fits. Parsing checks the
 * root, takes the elements it knows by name in whatever order they come, and refuses an answer
 * with too few of them.
 */
#include "ops/authorization.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/errors.h"
#include "net/envelope.h"
#include "ops/attributes.h"
#include "ops/body.h"
#include "ops/frame.h"
#include "ops/response.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/strings.h"
#include "text/convert.h"
#include "text/helpers.h"
#include "trace/trace.h"
#include "xml/reader.h"

namespace {

// The largest code buffer length that vZEBRequestAuthorization accepts.
constexpr int kMaxCodeBuffer = 512;
constexpr int kMaxReference = 256;
constexpr int kMaxComment = 64;
constexpr int kLastActivationYear = 2037;
constexpr int32_t kMaxActivationNumber = 65535;
constexpr int kResponseChars = 1420;   // of either response body
// The root with ErrorCode, AuthCode and ErrMsg.
constexpr int kAuthCodeElements = 4;
constexpr int kAuthListElements = 44;
constexpr int kListedCodeChars = 128;
// Group and template names in UTF-8: three bytes a character at most, so
// that no name is cut on its way to the server.
constexpr int kNameUtf8Size = 3 * static_cast<int>(sizeof(LicenseAttributes::templateName)) + 1;
// Group names are converted into buffers sized by templateName, so they must not be wider than
// that.
static_assert(sizeof(TemplateGroup::groupName) <= sizeof(LicenseAttributes::templateName));
constexpr int kTemplateHeader = 60;    // size, groupName, templateCount
constexpr int kReferenceBuffer = 300;  // the reference copy, terminator apart

// The size check in writeAuthCodeBody adds the templates to this header length; padding or a new
// member would make it wrong.
static_assert(offsetof(TemplateGroup, templates) == kTemplateHeader);

// ---- response parsing shared by both parsers ------------------------------

ResultCode takeErrorCode(const XmlElement &element, int32_t *serverError) {
    // Fails only when the code cannot be read. A readable error code is a valid answer, so a
    // parser can return ZEB_SUCCESS while serverError reports a refusal by the server.
    return zebReadErrorCode(element.text, serverError) ? ZEB_SUCCESS : ZEB_INVALID_SERVER_DATA;
}

// ---- ReqAuthCode ------------------------------------------------------------

// A name field of a caller's record, bounded by its width, in UTF-8.
ResultCode nameUtf8(const char *field, size_t width, char *out, int outSize) {
    // A name may fill its field without a terminator; the larger local buffer, which the assertion
    // guarantees, has room to add one.
    char name[64];
    static_assert(sizeof(LicenseAttributes::templateName) < sizeof name);
    zebCopyText(name, sizeof name, field, width);
    // Lack of memory is the one conversion status that stops the request; other statuses count as
    // success here.
    return zebAnsiToUtf8Status(name, out, outSize) == ZEB_NO_MEMORY ? ZEB_NO_MEMORY
                                                                    : ZEB_SUCCESS;
}

// Returns errors of the record and of its fields. A failure of the writer stays in w.status, which
// wZEBFormAuthCodeReqData tests after the whole body is written.
ResultCode writeTemplate(BodyWriter &w, const LicenseAttributes *tmpl) {
    // Comes before the other members are read: a record of another size has another layout.
    if (tmpl->size != ZEB_TEMPLATE_SIZE) return ZEB_INVALID_PARAMETER;
    char name[kNameUtf8Size];
    ResultCode rc = nameUtf8(tmpl->templateName, sizeof tmpl->templateName, name, sizeof name);
    if (rc != ZEB_SUCCESS) return rc;
    bodyOpen(w, "Tmpl");
    bodyBase64Attribute(w, "name", name);
    for (int32_t id = 0; id < ZEB_ATTRIBUTE_COUNT; ++id) {
        // Sent in ascending order of identifier, and only for a flag of exactly 1, the value
        // vZEBSetLicenseAttribute writes.
        if (tmpl->setFlags[id] != 1) continue;
        char fieldName[ZEB_FIELD_NAME_SIZE];
        char fieldText[ZEB_FIELD_TEXT_SIZE];
        rc = wZEBFormTemplateField(tmpl, id, fieldName, fieldText);
        if (rc != ZEB_SUCCESS) return rc;
        bodyOpen(w, fieldName);
        // The secrets inside this fragment are base64 already; encoding it again would turn its
        // nested elements into plain text.
        if (id == ATTR_SECRET_INFO)
            bodyText(w, fieldText);  // already XML
        else
            bodyBase64Text(w, fieldText);
        bodyClose(w, fieldName);
    }
    bodyClose(w, "Tmpl");
    return ZEB_SUCCESS;
}

// The body of mode 0 into w. Refusals of the records come before anything
// of them is read beyond what the record declares.
ResultCode writeAuthCodeBody(BodyWriter &w, const AuthCodeRequest *request,
                             const CustomerReference *customerReference) {
    // Checks the activation and the group first, then the templates one by one as they are
    // written. An error in a later template therefore leaves a partial body in the writer, which
    // the caller drops.
    const TemplateGroup *group = request->group;
    const ActivationInfo *activation = request->activation;
    if (activation == nullptr || activation->size != ZEB_ACTIVATION_SIZE)
        return ZEB_INVALID_PARAMETER;
    // The declared size must cover the header before templateCount, which lies in it, is read.
    if (group == nullptr || group->size < kTemplateHeader) return ZEB_INVALID_PARAMETER;
    const int32_t templateCount = group->templateCount;
    // The upper limit also bounds the product in the size check below; a negative count is treated
    // as no templates.
    if (templateCount > ZEB_MAX_TEMPLATES) return ZEB_INVALID_PARAMETER;
    const int32_t templates = templateCount > 0 ? templateCount : 0;
    // The templates must lie within the record as the caller declared it.
    if (kTemplateHeader + templates * ZEB_TEMPLATE_SIZE > group->size)
        return ZEB_INVALID_PARAMETER;
    // Repeats a check of vZEBRequestAuthorization because wZEBFormAuthCodeReqData can be called on
    // its own.
    if (customerReference != nullptr &&
        (customerReference->length < 0 || customerReference->length > kMaxReference))
        return ZEB_INVALID_PARAMETER;

    char groupName[kNameUtf8Size];
    ResultCode rc = nameUtf8(group->groupName, sizeof group->groupName, groupName,
                             sizeof groupName);
    if (rc != ZEB_SUCCESS) return rc;
    bodyOpen(w, "ReqAuthCode");
    bodyOpen(w, "TmplGroup");
    bodyBase64Attribute(w, "name", groupName);
    for (int32_t i = 0; i < templates; ++i) {
        rc = writeTemplate(w, &group->templates[i]);
        if (rc != ZEB_SUCCESS) return rc;
    }
    bodyClose(w, "TmplGroup");

    // Three ints take at most 11 characters each; with two slashes and the terminator that is 36
    // of the 40 bytes.
    char number[40];
    bodyOpen(w, "Activation");
    // Month first, as in "3/15/2030", the same order as the dates of the templates.
    std::snprintf(number, sizeof number, "%d/%d/%d", activation->startMonth,
                  activation->startDay, activation->startYear);
    bodyBase64Attribute(w, "StartDate", number);
    std::snprintf(number, sizeof number, "%d", activation->duration);
    bodyBase64Attribute(w, "Duration", number);
    std::snprintf(number, sizeof number, "%d", activation->count);
    bodyBase64Attribute(w, "Count", number);
    bodyClose(w, "Activation");

    char comment[sizeof request->comment];
    // The source bound makes the copy end in a terminator even if the comment fills its array.
    zebCopyText(comment, sizeof comment, request->comment, sizeof request->comment - 1);
    bodyBase64Element(w, "LogComment", comment);
    std::snprintf(number, sizeof number, "%d", request->protectionType);
    bodyBase64Element(w, "ProtectionType", number);

    // Without a reference the element is left out; with a reference of length 0 it is written with
    // an empty text.
    if (customerReference != nullptr) {
        char reference[kReferenceBuffer + 1];
        std::memset(reference, 0, sizeof reference);
        // The length comes from the record, so the data needs no terminator. At most 256 bytes are
        // copied into 301.
        zebCopyText(reference, sizeof reference, customerReference->data,
                    static_cast<size_t>(customerReference->length));
        bodyBase64Element(w, "CusRef", reference);
    }
    bodyClose(w, "ReqAuthCode");
    return ZEB_SUCCESS;
}

// Empties every <Secret> element of text in place, for the trace.
void hideSecrets(char *text) {
    constexpr size_t kEndTagLength = sizeof "</Secret>" - 1;
    size_t length = std::strlen(text);
    size_t from = 0;
    std::string_view content;
    while (zebXmlTagContent(text + from, length - from, "Secret", ZebTagMatch::Exact, &content)) {
        // Turned into an offset at once, because the view points into the very text that is about
        // to be moved.
        const size_t begin = static_cast<size_t>(content.data() - text);
        const size_t end = begin + content.size();
        // The extra byte carries the terminator along. For one Secret element holding "YWJj",
        // begin is 8, end 12 and length 21: 10 bytes move down to offset 8, and the text is then
        // 17 long.
        std::memmove(text + begin, text + end, length - end + 1);
        // The length shrinks with the text, so that the next search does not run beyond the new
        // end.
        length -= content.size();
        // Goes on behind the end tag. Starting at the same element again would find its empty
        // content over and over.
        from = begin + kEndTagLength;
    }
}

// ---- the frame's callbacks --------------------------------------------------

struct AuthCodeArgs {
    // Held by value because vZEBRequestAuthorization builds it; the other members point to storage
    // of its caller. The group and activation inside are pointers too, so they must stay valid
    // until the operation has finished.
    AuthCodeRequest request;
    const CustomerReference *customerReference;
    char *code;
    const int32_t *codeLength;
};

// Unpacks the argument record for the form function; zebOperationOf takes it as a template
// argument.
ResultCode formAuthCode(AuthCodeArgs &a, char *out, int outSize) {
    return wZEBFormAuthCodeReqData(&a.request, out, outSize, a.customerReference);
}

// The code goes straight into the buffer of the caller of vZEBRequestAuthorization, without a copy
// in between.
ResultCode parseAuthCode(AuthCodeArgs &a, const ZebParseRoom *room, const char *body,
                         int32_t *serverError, char *message, int messageSize) {
    return zebParseAuthCodeIn(room, body, serverError, message, messageSize, a.code,
                              a.codeLength);
}

// The count works in both directions: its value goes out as AuthCodeTotal, and the total in the
// answer overwrites it.
struct AuthListArgs {
    int32_t getFlag;
    int32_t index;
    const char *customerReference;
    int32_t referenceLength;
    int32_t *count;
    AuthorizationList *list;
};

ResultCode formAuthList(AuthListArgs &a, char *out, int outSize) {
    return wZEBFormAuthorizationListReqData(a.getFlag, a.index, a.customerReference,
                                            a.referenceLength, a.count, out, outSize);
}

ResultCode parseAuthList(AuthListArgs &a, const ZebParseRoom *room, const char *body,
                         int32_t *serverError, char *message, int messageSize) {
    if (a.list != nullptr) {
        // Cleared before parsing, so codes of an earlier call do not remain. Since codeCount is
        // set last, a refused answer leaves it at 0.
        std::memset(a.list, 0, sizeof *a.list);
        // The clearing wiped the size as well, so it is filled in again.
        a.list->size = ZEB_AUTH_LIST_SIZE;
    }
    return zebParseAuthCodeListIn(room, body, serverError, message, messageSize, a.list, a.count);
}

}  // namespace

// The order of the tests decides which error is reported when several values are wrong: start
// date, then duration, then count.
ResultCode wZEBCheckActivation(const ActivationInfo *activation) {
    if (activation == nullptr) return ZEB_INVALID_PARAMETER;
    struct tm now;
    // A local time that cannot be had is reported as ZEB_NO_MEMORY, not as a bad date.
    if (!zebLocalTime(zebCalendarTime(), &now)) return ZEB_NO_MEMORY;
    // The tm structure counts years from 1900, so 130 stands for 2030.
    const int currentYear = now.tm_year + 1900;
    // Of the current date only the year takes part: a day that has passed in this year is
    // accepted. The last year accepted is 2037.
    if (activation->startMonth < 1 || activation->startMonth > 12 ||
        activation->startDay < 1 || activation->startDay > 31 ||
        activation->startYear < currentYear || activation->startYear > kLastActivationYear)
        return ZEB_INVALID_ACTIVATION_START;
    if (activation->duration < 1 || activation->duration > kMaxActivationNumber)
        return ZEB_INVALID_ACTIVATION_DURATION;
    if (activation->count < 1 || activation->count > kMaxActivationNumber)
        return ZEB_INVALID_ACTIVATION_COUNT;
    return ZEB_SUCCESS;
}

// The result is either a complete body in out or an error with out left empty.
ResultCode wZEBFormAuthCodeReqData(const AuthCodeRequest *request, char *out, int outSize,
                                   const CustomerReference *customerReference) {
    if (request == nullptr || out == nullptr || outSize <= 0) return ZEB_INVALID_PARAMETER;
    // Cleared before the first step that can fail, so an error after this point leaves an empty
    // text.
    std::memset(out, 0, static_cast<size_t>(outSize));
    // The extra byte lies outside the size given to the writer.
    ZebPtr<char> work = zebNewZeroed<char>(ZEB_AUTH_CODE_REQUEST_SIZE + 1);
    if (!work) return ZEB_NO_MEMORY;
    wZEBTrace("wZEBFormAuthCodeReqData()");

    BodyWriter w = bodyWriter(work.get(), ZEB_AUTH_CODE_REQUEST_SIZE);
    // Another mode writes no body at all: out stays empty and the call succeeds.
    if (request->mode == 0) {
        ResultCode rc = writeAuthCodeBody(w, request, customerReference);
        if (rc != ZEB_SUCCESS) return rc;
        if (w.status != ZEB_SUCCESS) return w.status;
    }
    const size_t length = std::strlen(work.get());
    // The terminator needs a byte too: a body of 100 characters needs an outSize of at least 101.
    if (length >= static_cast<size_t>(outSize)) return ZEB_BUFFER_TOO_SMALL;
    std::memcpy(out, work.get(), length + 1);
    // Done after the copy to out on purpose: this empties the secrets in the working buffer, so
    // the trace does not show them while the request keeps them.
    hideSecrets(work.get());
    wZEBTrace("XML Request Data- %s", work.get());
    return ZEB_SUCCESS;
}

ResultCode wZEBParseAuthCodeResp(const char *body, int32_t *serverError, char *message,
                                 int messageSize, char *code, const int32_t *codeLength) {
    // The same parser without a session's room.
    return zebParseAuthCodeIn(nullptr, body, serverError, message, messageSize, code, codeLength);
}

// Takes the answer apart into a flat element list whose first entry is the root, then picks the
// elements by name.
ResultCode zebParseAuthCodeIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                              char *message, int messageSize, char *code,
                              const int32_t *codeLength) {
    wZEBTrace("wZEBParseAuthCodeResp(%s)", body != nullptr ? body : "");
    if (body == nullptr || serverError == nullptr || code == nullptr || codeLength == nullptr ||
        *codeLength <= 0)
        return ZEB_INVALID_PARAMETER;
    *serverError = 0;
    // The message is optional. Pointer and size are reset together, so the decoder does not get
    // one without the other.
    if (message == nullptr || messageSize <= 0) message = nullptr, messageSize = 0;
    const size_t codeSize = static_cast<size_t>(*codeLength);
    // A refusal before AuthCode has been copied leaves an empty code, not the text of an earlier
    // call.
    std::memset(code, 0, codeSize);

    ZebBodyList list;
    ResultCode rc = zebParseBody(room, body, kResponseChars, kAuthCodeElements, &list);
    if (rc != ZEB_SUCCESS) return rc;
    const int count = list.count;
    // The count includes the root, so two or three elements are expected below it.
    if ((count != 3 && count != 4) || !zebAnswerRoot(list.entries[0], "RespAuthCode"))
        return ZEB_INVALID_SERVER_DATA;

    // Starts at 1 for the root. Unknown names are skipped and not counted: four entries with one
    // unknown reach 3 and pass, three entries with one unknown reach 2 and fail. A repeated name
    // counts again.
    int recognised = 1;
    for (int i = 1; i < count; ++i) {
        const XmlElement &e = list.entries[i];
        if (zebNamed(e, "ErrorCode")) {
            rc = takeErrorCode(e, serverError);
        } else if (zebNamed(e, "AuthCode")) {
            // The text is measured within its own array, in case it has no terminator.
            const size_t n = zebStrnlen(e.text, sizeof e.text);
            // A code is refused rather than cut; one of 20 characters needs a codeLength of at
            // least 21.
            if (n >= codeSize) return ZEB_BUFFER_TOO_SMALL;
            zebCopyText(code, codeSize, e.text);
        } else if (zebNamed(e, "ErrMsg")) {
            rc = zebDecodeServerMessage(e.text, message, messageSize);
        } else {
            continue;
        }
        if (rc != ZEB_SUCCESS) return rc;
        ++recognised;
    }
    return recognised == 3 || recognised == 4 ? ZEB_SUCCESS : ZEB_INVALID_SERVER_DATA;
}

ResultCode wZEBFormAuthorizationListReqData(int32_t getFlag, int32_t index,
                                            const char *customerReference,
                                            int32_t referenceLength, const int32_t *count,
                                            char *out, int outSize) {
    wZEBTrace("wZEBFormAuthorizationListReqData(%d, %d, %d, %d)", getFlag, index,
              referenceLength, count != nullptr ? *count : 0);
    // A null reference is accepted here when its length is 0, although vZEBGetAuthorizationList
    // asks for at least one character.
    if (out == nullptr || outSize <= 0 || count == nullptr ||
        (customerReference == nullptr && referenceLength != 0))
        return ZEB_INVALID_PARAMETER;
    std::memset(out, 0, static_cast<size_t>(outSize));
    // Small enough for the stack, unlike the code request, which uses an allocated buffer.
    char work[ZEB_AUTH_LIST_REQUEST_SIZE + 1];
    BodyWriter w = bodyWriter(work, ZEB_AUTH_LIST_REQUEST_SIZE);
    work[ZEB_AUTH_LIST_REQUEST_SIZE] = '\0';

    // Enough for an int: 11 characters with the sign, and the terminator.
    char number[16];
    bodyOpen(w, "ReqAuthorizationList");
    std::snprintf(number, sizeof number, "%d", getFlag);
    bodyBase64Element(w, "GetFlag", number);
    std::snprintf(number, sizeof number, "%d", index);
    bodyBase64Element(w, "AuthorizationIndex", number);
    bodyOpen(w, "CusRef");
    // The cast catches negative lengths in the same test: -1 becomes 4294967295, far above 300.
    // Nothing has been copied to out yet, so it stays empty.
    if (static_cast<uint32_t>(referenceLength) > kReferenceBuffer) return ZEB_INVALID_PARAMETER;
    char reference[kReferenceBuffer + 1];
    std::memset(reference, 0, sizeof reference);
    // The reference needs no terminator of its own; the zeroed buffer supplies one behind the 300
    // characters it can hold.
    zebCopyText(reference, sizeof reference, customerReference,
                static_cast<size_t>(referenceLength));
    bodyBase64Text(w, reference);
    bodyClose(w, "CusRef");
    std::snprintf(number, sizeof number, "%d", *count);
    bodyBase64Element(w, "AuthCodeTotal", number);
    bodyClose(w, "ReqAuthorizationList");
    // Tested once for the writer calls above, before the text is measured or copied.
    if (w.status != ZEB_SUCCESS) return w.status;

    const size_t length = std::strlen(work);
    if (length >= static_cast<size_t>(outSize)) return ZEB_BUFFER_TOO_SMALL;
    std::memcpy(out, work, length + 1);
    wZEBTrace("XML Request Data- %s", out);
    return ZEB_SUCCESS;
}

ResultCode wZEBParseAuthCodeListResp(const char *body, int32_t *serverError, char *message,
                                     int messageSize, AuthorizationList *list,
                                     int32_t *count) {
    // The same parser without a session's room.
    return zebParseAuthCodeListIn(nullptr, body, serverError, message, messageSize, list, count);
}

// The list may be null; its codes are then checked and counted but not stored. The total is
// written to count as soon as it is read, so an answer refused later can still have changed it.
ResultCode zebParseAuthCodeListIn(const ZebParseRoom *room, const char *body,
                                  int32_t *serverError, char *message, int messageSize,
                                  AuthorizationList *list, int32_t *count) {
    wZEBTrace("wZEBParseAuthCodeListResp(%s)", body != nullptr ? body : "");
    if (body == nullptr || serverError == nullptr || count == nullptr)
        return ZEB_INVALID_PARAMETER;
    *serverError = 0;
    if (message == nullptr || messageSize <= 0) message = nullptr, messageSize = 0;

    ZebBodyList elements;
    ResultCode rc = zebParseBody(room, body, kResponseChars, kAuthListElements, &elements);
    if (rc != ZEB_SUCCESS) return rc;
    const int elementCount = elements.count;
    // The root and at least two elements; there is no upper test here as there is for a single
    // code.
    if (elementCount < 3 || !zebAnswerRoot(elements.entries[0], "RespAuthCodeList"))
        return ZEB_INVALID_SERVER_DATA;

    int recognised = 1;
    // Kept apart from recognised, because it is also the index of the next free place in the list.
    int codes = 0;
    for (int i = 1; i < elementCount; ++i) {
        const XmlElement &e = elements.entries[i];
        if (zebNamed(e, "ErrorCode")) {
            rc = takeErrorCode(e, serverError);
        } else if (zebNamed(e, "AuthCode")) {
            // Tested before the place is used, so codes stays a valid index. One code too many
            // refuses the whole answer instead of being dropped.
            if (codes == ZEB_MAX_AUTH_CODES) return ZEB_INVALID_SERVER_DATA;
            // Applies without a list as well, so the same answer gets the same result whether or
            // not codes are stored.
            if (zebStrnlen(e.text, sizeof e.text) > kListedCodeChars) return ZEB_BUFFER_TOO_SMALL;
            if (list != nullptr) zebCopyText(list->codes[codes], sizeof list->codes[0], e.text);
            ++codes;
        } else if (zebNamed(e, "ErrMsg")) {
            rc = zebDecodeServerMessage(e.text, message, messageSize);
        } else if (zebNamed(e, "AuthCodeTotal")) {
            *count = zebReadInt(e.text);
        } else {
            continue;
        }
        if (rc != ZEB_SUCCESS) return rc;
        ++recognised;
    }
    // ErrorCode and AuthCodeTotal with the root make 3, so an answer without a single code is
    // valid.
    if (recognised < 3) return ZEB_INVALID_SERVER_DATA;
    // The number of codes stored, which need not equal the total that the server reports through
    // count.
    if (list != nullptr) list->codeCount = codes;
    return ZEB_SUCCESS;
}

// Checks the arguments, converts the comment and runs the exchange. Refusals found here go through
// wZEBRecordError with the handle before they are returned.
ResultCode vZEBRequestAuthorization(SessionHandle handle, int32_t reserved,
                                    const TemplateGroup *group, int32_t groupSize,
                                    const ActivationInfo *activation, int32_t activationSize,
                                    int32_t protectionType, const char *comment,
                                    int32_t commentLength, char *authCode,
                                    const int32_t *authCodeLength,
                                    const CustomerReference *customerReference) {
    wZEBTrace("vZEBRequestAuthorization()");
    // The null tests stand before the members that need them, so group->size and the reference's
    // length are read only through valid pointers. The activation's size is checked here because
    // wZEBCheckActivation reads its members next.
    if (authCode == nullptr || authCodeLength == nullptr ||
        *authCodeLength < 1 || *authCodeLength > kMaxCodeBuffer ||
        (customerReference != nullptr &&
         (customerReference->length < 0 || customerReference->length > kMaxReference)) ||
        group == nullptr || groupSize <= 0 || activation == nullptr ||
        (comment == nullptr && commentLength != 0) || reserved != 0 ||
        group->size != groupSize || activationSize != ZEB_ACTIVATION_SIZE)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);
    ResultCode rc = wZEBCheckActivation(activation);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);
    // Comes after the activation check, so a bad activation is reported ahead of a bad comment
    // length.
    if (commentLength < 0 || commentLength > kMaxComment)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    AuthCodeArgs args;
    std::memset(&args, 0, sizeof args);
    // Made terminated here, because the comment is given by its length; up to 64 characters fit.
    char rawComment[kMaxComment + 1];
    std::memset(rawComment, 0, sizeof rawComment);
    if (comment != nullptr)
        zebCopyText(rawComment, sizeof rawComment, comment, static_cast<size_t>(commentLength));
    // The conversion writes directly into the request. As with names, lack of memory is the one
    // status that ends the call.
    if (zebAnsiToUtf8Status(rawComment, args.request.comment, sizeof args.request.comment) ==
        ZEB_NO_MEMORY)
        return wZEBRecordError(handle, ZEB_NO_MEMORY);
    // The mode for which wZEBFormAuthCodeReqData writes a body.
    args.request.mode = 0;
    args.request.group = group;
    args.request.activation = activation;
    args.request.protectionType = protectionType;
    args.customerReference = customerReference;
    args.code = authCode;
    args.codeLength = authCodeLength;

    // The operation keeps the address of args, a local, so it must not be used after this function
    // returns.
    const ZebOperation operation = zebOperationOf<AuthCodeArgs, formAuthCode, parseAuthCode>(
        OPC_AUTH_CODE, ZEB_AUTH_CODE_REQUEST_SIZE, &args);
    return wZEBRunOperation(handle, &operation);
}

// One call serves two uses: with a count of 0 it sends a GetFlag of 0, otherwise 1. The list may
// be null in both.
ResultCode vZEBGetAuthorizationList(SessionHandle handle, const char *customerReference,
                                    int32_t referenceLength, AuthorizationList *list,
                                    int32_t authorizationIndex, int32_t *count,
                                    int32_t /*reserved: not read*/) {
    wZEBTrace("vZEBGetAuthorizationList()");
    // The count is an input too and must be set before the call. Its upper limit is
    // ZEB_MAX_AUTH_CODES, which is also where the parser stops accepting codes.
    if (count == nullptr || *count > ZEB_MAX_AUTH_CODES || customerReference == nullptr ||
        referenceLength < 1 || referenceLength > kMaxReference)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    // Filled in member order. With a count of 5, GetFlag is 1 and AuthCodeTotal goes out as 5,
    // until the answer replaces it.
    AuthListArgs args{*count != 0 ? 1 : 0, authorizationIndex, customerReference,
                      referenceLength, count, list};
    const ZebOperation operation = zebOperationOf<AuthListArgs, formAuthList, parseAuthList>(
        OPC_AUTH_CODE_LIST, ZEB_AUTH_LIST_REQUEST_SIZE, &args);
    return wZEBRunOperation(handle, &operation);
}
