/*
 * Asks the server for licences for an authorization code and a set of lock codes, and copies the
 * licences of the answer into the caller's array. The request function checks its arguments, packs
 * them into one record and hands that to the frame with a callback that forms the body and one
 * that parses the answer. The forming callback prepares terminated and cleaned copies before the
 * XML is written from them; the parsing one compares the number of licences with the caller's
 * capacity before it stores one. The lock record comes in two layouts told apart by size alone, so
 * the size has to be checked before the record is read as either type.
 */
#include "ops/license_generation.h"

#include <cstdio>
#include <cstring>

#include "net/envelope.h"
#include "ops/body.h"
#include "ops/frame.h"
#include "ops/response.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "text/convert.h"
#include "trace/trace.h"
#include "core/errors.h"

namespace {

constexpr int kWriterSize = 2048;
// The writer is given 2048 bytes of a buffer of 2049, so one byte lies beyond what it may fill.
// The frame is told the same 2049 as the size of the request.
constexpr int kRequestSize = kWriterSize + 1;
constexpr int kResponseChars = 10960;
constexpr int kResponseElements = 44;
constexpr size_t kLockTextChars = 20;
// A comment of 64 narrow characters in UTF-8: three bytes a character at
// most, so that no comment is cut on its way to the server.
constexpr size_t kCommentUtf8Size = 64 * 3 + 1;

// What one run needs, passed to both callbacks. The pointers are the caller's own and nothing is
// copied here, so they must stay valid until the run is over. The parser writes through licenses
// and count; the other members are input.
struct LicenseGenArgs {
    const char *authCode;
    int32_t authCodeLength;
    const void *lockInfo;
    int32_t lockInfoSize;
    const char *comment;
    int32_t commentLength;
    GeneratedLicense *licenses;
    int32_t *count;
    const CustomerReference *customerReference;
};

// A size other than the numeric one is read as the text layout, so callers must have checked the
// size first. Only upper bounds are tested, since the loops over these counts run no times for
// zero or less.
bool countsFit(const void *lockInfo, int32_t size) {
    if (size == ZEB_LOCK_INFO_NUMERIC_SIZE) {
        const auto *info = static_cast<const LockInfo *>(lockInfo);
        return info->serverLockCount <= ZEB_MAX_SERVER_LOCKS &&
               info->clientLockCount <= ZEB_MAX_CLIENT_LOCKS &&
               info->siteLicenseCount <= ZEB_MAX_SITE_LICENSES;
    }
    const auto *info = static_cast<const LockInfoText *>(lockInfo);
    return info->serverLockCount <= ZEB_MAX_SERVER_LOCKS &&
           info->clientLockCount <= ZEB_MAX_CLIENT_LOCKS &&
           info->siteLicenseCount <= ZEB_MAX_SITE_LICENSES;
}

// Keeps the first 20 bytes of a lock code text without its spaces.
void squeezeLockText(char *text) {
    // The kept characters are gathered aside and written back once the field is cleared. Without
    // the clearing, "12 34" would come out as "12344": four characters written over five leave the
    // old last one standing. At most 20 are kept, so the 21 bytes suffice.
    char kept[kLockTextChars + 1] = {0};
    size_t n = 0;
    for (size_t i = 0; i < kLockTextChars && text[i] != '\0'; ++i)
        if (text[i] != ' ') kept[n++] = text[i];
    // Clears the whole field, not just the 20 bytes looked at, so text has to point to the start
    // of a lockCode field.
    std::memset(text, 0, sizeof(LockCodeText::lockCode));
    std::memcpy(text, kept, n);
}

void writeLockCode(BodyWriter &w, const char *element, int32_t criteria, const char *code) {
    char criteriaText[16];
    // The criteria go out as hexadecimal text, 20 as "0x14". The cast prints a negative value as
    // its bit pattern: -1 becomes "0xffffffff", ten characters, which still fits the 16 bytes.
    std::snprintf(criteriaText, sizeof criteriaText, "0x%x", static_cast<unsigned>(criteria));
    bodyOpen(w, element);
    bodyBase64Attribute(w, "LockCrit", criteriaText);
    bodyBase64Text(w, code);
    bodyClose(w, element);
}

void writeNumericCodes(BodyWriter &w, const char *element, const LockCode *codes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        char code[16];
        // The widest 32-bit code is "0x" and eight digits, 11 bytes with the terminator.
        std::snprintf(code, sizeof code, "0x%x", codes[i].lockCode);
        writeLockCode(w, element, codes[i].lockCriteria, code);
    }
}

void writeTextCodes(BodyWriter &w, const char *element, const LockCodeText *codes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        char text[sizeof(LockCodeText::lockCode) + 1] = {0};
        // At most 20 bytes of the field are read, so a code that fills it without a terminator is
        // still sent as a terminated text.
        zebCopyText(text, sizeof text, codes[i].lockCode, kLockTextChars);
        char code[sizeof text + 2];
        // A code that begins with an asterisk is sent as it stands, others get the prefix: "*AB"
        // stays "*AB", "1A2B" becomes "0x1A2B". The buffer is two bytes larger than text for that
        // prefix. The lock code is an argument and never the format, so a percent sign in it does
        // no harm.
        std::snprintf(code, sizeof code, text[0] == '*' ? "%s" : "0x%s", text);
        writeLockCode(w, element, codes[i].lockCriteria, code);
    }
}

void writeSites(BodyWriter &w, const char (*sites)[17], int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // One byte more than a row of the table, so a site text that uses all 17 bytes still ends
        // in a terminator.
        char site[18] = {0};
        zebCopyText(site, sizeof site, sites[i], sizeof sites[i]);
        bodyBase64Element(w, "SiteLicInfo", site);
    }
}

// Copies the first length bytes of the reference (up to a NUL) as text.
void customerReferenceText(const CustomerReference *reference, char (&text)[257]) {
    // The request function refuses lengths outside 0 to 256, but the former can also be called
    // directly, so the length is brought into range here as well. 256 bytes and the terminator
    // fill the 257 of text exactly.
    int32_t length = reference->length;
    if (length < 0) length = 0;
    if (length > 256) length = 256;
    zebCopyText(text, sizeof text, reference->data, static_cast<size_t>(length));
}

ResultCode formRequest(LicenseGenArgs &args, char *out, int outSize) {
    // The caller's code is counted and need not be terminated, while the former takes a terminated
    // text.
    ZebPtr<char> authCode = zebCopyCounted(args.authCode, args.authCodeLength);
    if (!authCode) return ZEB_NO_MEMORY;

    // The caller's record is never changed: work on a copy.
    alignas(LockInfoText) unsigned char lockCopy[sizeof(LockInfoText)] = {0};
    // The request function has let through only the two layout sizes. The copy has the size of the
    // text layout, so an unchecked size could run past its end.
    std::memcpy(lockCopy, args.lockInfo, static_cast<size_t>(args.lockInfoSize));
    if (args.lockInfoSize == ZEB_LOCK_INFO_TEXT_SIZE) {
        // Only the text layout holds codes with spaces to remove. The counts were checked against
        // the layout before the run, so the loops stay inside the arrays.
        auto *info = reinterpret_cast<LockInfoText *>(lockCopy);
        for (int32_t i = 0; i < info->serverLockCount; ++i) squeezeLockText(info->serverLocks[i].lockCode);
        for (int32_t i = 0; i < info->clientLockCount; ++i) squeezeLockText(info->clientLocks[i].lockCode);
    }

    char comment[65] = {0};
    char commentUtf8[kCommentUtf8Size] = {0};
    // A null comment leaves the UTF-8 buffer empty, and the request then carries an empty
    // LogComment rather than none. The length is at most 64 by now, so the comment fits its 65
    // bytes.
    if (args.comment != nullptr) {
        zebCopyText(comment, sizeof comment, args.comment, static_cast<size_t>(args.commentLength));
        ResultCode rc = zebAnsiToUtf8Status(comment, commentUtf8, sizeof commentUtf8);
        if (rc != ZEB_SUCCESS) return rc;
    }
    return wZEBFormLicenseGenReqData(authCode.get(), lockCopy, args.lockInfoSize, commentUtf8, out,
                                     outSize, args.customerReference);
}

ResultCode parseResponse(LicenseGenArgs &args, const ZebParseRoom *room, const char *body,
                         int32_t *serverError, char *message, int messageSize) {
    return zebParseGenerateLicIn(room, body, serverError, message, messageSize, args.licenses,
                                 args.count);
}

}  // namespace

// Builds the body in a buffer of its own and copies it to out only when it is complete, so a
// failure never leaves part of a body in out. It checks its arguments itself because it can be
// called without the request function.
ResultCode wZEBFormLicenseGenReqData(const char *authCode, const void *lockInfo,
                                     int32_t lockInfoSize, const char *commentUtf8, char *out,
                                     int outSize, const CustomerReference *customerReference) {
    wZEBTrace("wZEBFormLicenseGenReqData(%s)", authCode != nullptr ? authCode : "");
    if (authCode == nullptr || out == nullptr || lockInfo == nullptr || outSize <= 0)
        return ZEB_INVALID_PARAMETER;
    // This must come before countsFit, which takes a size it does not know for the text layout.
    if (lockInfoSize != ZEB_LOCK_INFO_NUMERIC_SIZE && lockInfoSize != ZEB_LOCK_INFO_TEXT_SIZE)
        return ZEB_INVALID_PARAMETER;
    if (!countsFit(lockInfo, lockInfoSize)) return ZEB_INVALID_PARAMETER;
    wZEBXmlClearBuffer(out, outSize);

    ZebPtr<char> work(static_cast<char *>(zebCalloc(kRequestSize, 1)));
    if (!work) return ZEB_NO_MEMORY;
    BodyWriter w = bodyWriter(work.get(), kWriterSize);
    bodyOpen(w, "ReqLicGen");
    bodyBase64Element(w, "AuthCode", authCode);
    bodyOpen(w, "LockInfo");
    if (lockInfoSize == ZEB_LOCK_INFO_NUMERIC_SIZE) {
        const auto *info = static_cast<const LockInfo *>(lockInfo);
        writeNumericCodes(w, "SrvLockCode", info->serverLocks, info->serverLockCount);
        writeNumericCodes(w, "ClLockCode", info->clientLocks, info->clientLockCount);
        writeSites(w, info->siteLicenses, info->siteLicenseCount);
    } else {
        const auto *info = static_cast<const LockInfoText *>(lockInfo);
        writeTextCodes(w, "SrvLockCode", info->serverLocks, info->serverLockCount);
        writeTextCodes(w, "ClLockCode", info->clientLocks, info->clientLockCount);
        writeSites(w, info->siteLicenses, info->siteLicenseCount);
    }
    bodyClose(w, "LockInfo");
    bodyBase64Element(w, "LogComment", commentUtf8 != nullptr ? commentUtf8 : "");
    if (customerReference != nullptr) {
        char reference[257];
        customerReferenceText(customerReference, reference);
        bodyBase64Element(w, "CusRef", reference);
    }
    bodyClose(w, "ReqLicGen");
    // The body calls above report nothing one by one. A failure in them shows in the writer's
    // status, which is therefore tested once before the text is used.
    if (w.status != ZEB_SUCCESS) return w.status;

    size_t length = std::strlen(work.get());
    // The terminator counts too: a body of 300 characters needs an outSize of 301.
    if (static_cast<size_t>(outSize) < length + 1) return ZEB_BUFFER_TOO_SMALL;
    std::memcpy(out, work.get(), length + 1);
    wZEBTrace("XML Request Data- %s", out);
    return ZEB_SUCCESS;
}

ResultCode wZEBParseGenerateLicResp(const char *body, int32_t *serverError, char *message,
                                    int messageSize, GeneratedLicense *licenses, int32_t *count) {
    return zebParseGenerateLicIn(nullptr, body, serverError, message, messageSize, licenses,
                                 count);
}

ResultCode zebParseGenerateLicIn(const ZebParseRoom *room, const char *body, int32_t *serverError,
                                 char *message, int messageSize, GeneratedLicense *licenses,
                                 int32_t *count) {
    wZEBTrace("wZEBParseGenerateLicResp(%s)", body != nullptr ? body : "");
    if (body == nullptr || serverError == nullptr || count == nullptr || licenses == nullptr ||
        message == nullptr || messageSize < 1)
        return ZEB_INVALID_PARAMETER;

    ZebBodyList list;
    ResultCode rc =
        zebParseAnswer(room, body, kResponseChars, kResponseElements, "RespLicGen", &list);
    if (rc != ZEB_SUCCESS) return rc;
    const XmlElement *e = list.entries;
    const int elements = list.count;

    // The licences are counted in a pass of their own, so an array that is too small is refused
    // before it is touched. With a capacity of 2 and three licences in the answer, *count stays 2
    // and nothing is stored.
    int32_t found = 0;
    for (int i = 0; i < elements; ++i)
        if (zebNamed(e[i], "License")) ++found;
    if (*count < found) return ZEB_BUFFER_TOO_SMALL;
    *count = found;

    int32_t next = 0;
    for (int i = 0; i < elements; ++i) {
        // A true result means the element belonged to a refusal, and rc says whether it could be
        // read. A refusal that was read well still ends in ZEB_SUCCESS, so callers have to look at
        // serverError too.
        if (zebTakeRefusal(e[i], serverError, message, messageSize, &rc)) {
            if (rc != ZEB_SUCCESS) return rc;
        } else if (zebNamed(e[i], "License")) {
            // next cannot pass the capacity: this loop takes no more licences than the first one
            // counted, and that number was compared with *count.
            GeneratedLicense &out = licenses[next++];
            zebCopyText(out.license, sizeof out.license, e[i].text, 2048);
            zebCopyText(out.templateName, sizeof out.templateName, zebAttribute(e[i], "TmplName"), 50);
        }
    }
    return ZEB_SUCCESS;
}

ResultCode vZEBRequestLicenseGeneration(SessionHandle handle, const char *authCode,
                                        int32_t authCodeLength, int32_t reserved,
                                        const void *lockInfo, int32_t lockInfoSize,
                                        const char *comment, int32_t commentLength,
                                        GeneratedLicense *licenses, int32_t *count,
                                        const CustomerReference *customerReference) {
    // The trace runs before the checks and the code need not be terminated. A negative precision
    // would count as none given and print on to the next NUL, so such lengths become 0.
    int shown = authCodeLength > 0 && authCode != nullptr ? authCodeLength : 0;
    wZEBTrace("vZEBRequestLicenseGeneration(%d, %.*s, %d)", handle, shown,
              authCode != nullptr ? authCode : "", authCodeLength);

    bool valid = authCode != nullptr && lockInfo != nullptr && licenses != nullptr &&
                 count != nullptr && authCodeLength >= 1 && authCodeLength <= 512 &&
                 *count >= 1 && *count <= ZEB_MAX_LICENSES && lockInfoSize > 0 &&
                 (comment != nullptr || commentLength == 0) && commentLength >= 0 &&
                 commentLength <= 64 &&
                 (customerReference == nullptr ||
                  (customerReference->length >= 0 && customerReference->length <= 256)) &&
                 reserved == 0;
    // The record's size field is read only once the size argument says the
    // record is of one of the two layouts: a smaller record may not hold it.
    if (valid)
        valid = lockInfoSize == ZEB_LOCK_INFO_NUMERIC_SIZE || lockInfoSize == ZEB_LOCK_INFO_TEXT_SIZE;
    // Both layouts begin with their size, so it can be read before the type is chosen. It must
    // agree with the argument, or the record would be read as the wrong layout.
    if (valid) valid = *static_cast<const int32_t *>(lockInfo) == lockInfoSize;
    // Counts beyond the layout would read past the caller's record.
    if (valid) valid = countsFit(lockInfo, lockInfoSize);
    if (!valid) return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);

    // The values are placed by position and must follow the order of the struct's members. The
    // operation keeps the address of args, so both have to live until the run returns.
    LicenseGenArgs args{authCode, authCodeLength, lockInfo, lockInfoSize, comment,
                        commentLength, licenses, count, customerReference};
    const ZebOperation operation =
        zebOperationOf<LicenseGenArgs, formRequest, parseResponse>(OPC_LIC_GEN, kRequestSize, &args);
    return wZEBRunOperation(handle, &operation);
}
