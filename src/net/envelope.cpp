// The message envelope: forming a request message and opening and checking
// a response message. Neither routine traces; the exchange does.
#include "net/envelope.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "protect/base64.h"
#include "protect/cipher.h"
#include "protect/digest.h"
#include "platform/alloc.h"
#include "platform/strings.h"
#include "text/number.h"
#include "net/room.h"
#include "xml/reader.h"
#include "xml/writer.h"

namespace {

constexpr int kMessageSize = ZEB_MAX_MESSAGE + 1;
constexpr int kResponseElements = 54;
// Room of the OpCode reading field: 7 characters and the terminator.
constexpr size_t kOpCodeField = 8;
// The expected digest text: at most 29 characters are taken.
constexpr size_t kCheckChars = 29;

// A sequence number is an unsigned 32-bit count that wraps; the same bits
// written as a negative int read as the same count.
bool readSeqNum(const char *text, size_t n, uint32_t *value) {
    static constexpr ZebNumberRule kSeqNum = {10, INT32_MIN, UINT32_MAX, true, true};
    int64_t number = 0;
    if (!zebReadNumber(text, n, kSeqNum, &number)) return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// Writes <name>content</name>; the first writer failure is returned.
ResultCode writeElement(const char *name, const char *content, char *buffer, int size) {
    ResultCode rc = wZEBXmlOpenElement(name, buffer, size);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlAppendText(content, buffer, size);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlCloseElement(name, buffer, size);
    return rc;
}

ResultCode writeNumber(const char *name, int32_t value, char *buffer, int size) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", value);
    return writeElement(name, digits, buffer, size);
}

ResultCode writeCount(const char *name, uint32_t value, char *buffer, int size) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", value);
    return writeElement(name, digits, buffer, size);
}

// The Text element of a request: Data with the body as it stands and Check
// with the digest text of the body.
ResultCode writeTextElement(const char *body, size_t bodyLength, char *buffer, int size) {
    unsigned char digest[ZEB_DIGEST_SIZE + 1] = {0};
    ResultCode rc = wZEBComputeDigest(body, static_cast<int>(bodyLength), digest,
                                      static_cast<int>(sizeof digest));
    if (rc != ZEB_SUCCESS) return ZEB_INTERNAL_ERROR;
    ZebPtr<char> check(wZEBBase64EncodeNew(digest, ZEB_DIGEST_SIZE));
    if (!check) return ZEB_NO_MEMORY;
    rc = wZEBXmlOpenElement("Text", buffer, size);
    if (rc == ZEB_SUCCESS) rc = writeElement("Data", body, buffer, size);
    if (rc == ZEB_SUCCESS) rc = writeElement("Check", check.get(), buffer, size);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlCloseElement("Text", buffer, size);
    return rc;
}

}  // namespace

namespace {

// The Text element enciphered under the key and in base64: in the room, in
// place with its kept context, or in new blocks.
ResultCode appendSealed(const ExchangeContext *context, ZebSessionRoom *room, char *textBuffer,
                        char *m) {
    int length = static_cast<int>(std::strlen(textBuffer));
    if (room == nullptr) {
        // The input is always valid, so a failure is the allocator's.
        ZebPtr<unsigned char> cipher(wZEBEncryptData(
            reinterpret_cast<const unsigned char *>(textBuffer), &length, context->sessionKey));
        if (!cipher) return ZEB_NO_MEMORY;
        // The Text element is never empty, so neither is the ciphertext.
        ZebPtr<char> encoded(wZEBBase64EncodeNew(cipher.get(), length));
        if (!encoded) return ZEB_NO_MEMORY;
        return wZEBXmlAppendText(encoded.get(), m, kMessageSize);
    }
    // Zero padding to whole blocks: the text is at most ZEB_MAX_MESSAGE
    // characters, a whole number of blocks, so it stays within its buffer.
    static_assert(ZEB_MAX_MESSAGE % 16 == 0 && sizeof room->text >= ZEB_MAX_MESSAGE);
    const int padded = (length + 15) / 16 * 16;
    if (padded > ZEB_MAX_MESSAGE) return ZEB_BUFFER_TOO_SMALL;
    std::memset(textBuffer + length, 0, static_cast<size_t>(padded - length));
    unsigned char *bytes = reinterpret_cast<unsigned char *>(textBuffer);
    // As with new blocks, a failure of valid input is taken as the allocator's.
    if (!zebCipherInPlace(room->ciphers.encrypt, bytes, padded)) return ZEB_NO_MEMORY;
    static_assert(sizeof room->encoded >= (ZEB_MAX_MESSAGE + 2) / 3 * 4 + 1);
    wZEBBase64Encode(room->encoded, bytes, padded);
    return wZEBXmlAppendText(room->encoded, m, kMessageSize);
}

// Forms the request message into out in two working buffers of
// kMessageSize bytes, the message and its Text element, with the room's
// cipher context (null: new blocks).
ResultCode formRequest(const ExchangeContext *context, char *out, int outSize, char *m,
                       char *textBuffer, ZebSessionRoom *room) {
    out[0] = '\0';
    m[0] = '\0';
    textBuffer[0] = '\0';

    // The context's texts are taken within their fields, terminated or not.
    char clientVer[sizeof context->clientVer];
    char sessionId[sizeof context->sessionId];
    char lang[sizeof context->lang];
    zebCopyText(clientVer, sizeof clientVer, context->clientVer, sizeof clientVer - 1);
    zebCopyText(sessionId, sizeof sessionId, context->sessionId, sizeof sessionId - 1);
    zebCopyText(lang, sizeof lang, context->lang, sizeof lang - 1);
    size_t bodyLength = zebStrnlen(context->reqData, sizeof context->reqData);
    // A body that fills its whole field leaves no room for the envelope.
    if (bodyLength >= sizeof context->reqData) return ZEB_BUFFER_TOO_SMALL;

    // Every writer result counts: a message that does not fit is refused
    // rather than sent without the part that did not fit.
    ResultCode rc = wZEBXmlOpenElement("Message", m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlOpenElement("Header", m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = writeNumber("OpCode", context->opCode, m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = writeElement("ClientVer", clientVer, m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = writeElement("SessionId", sessionId, m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = writeCount("SeqNum", context->seqNum, m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = writeElement("Lang", lang, m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlCloseElement("Header", m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlOpenElement("Body", m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = writeTextElement(context->reqData, bodyLength, textBuffer, kMessageSize);
    if (rc != ZEB_SUCCESS) return rc;

    if (context->opCode == OPC_OPEN_SESSION) {
        // The opening body travels in the clear: there is no key yet.
        rc = wZEBXmlAppendText(textBuffer, m, kMessageSize);
    } else {
        rc = appendSealed(context, room, textBuffer, m);
    }
    if (rc == ZEB_SUCCESS) rc = wZEBXmlCloseElement("Body", m, kMessageSize);
    if (rc == ZEB_SUCCESS) rc = wZEBXmlCloseElement("Message", m, kMessageSize);
    if (rc != ZEB_SUCCESS) return rc;

    size_t length = zebStrnlen(m, kMessageSize);
    if (length > static_cast<size_t>(outSize) - 1) return ZEB_BUFFER_TOO_SMALL;
    zebCopyText(out, static_cast<size_t>(outSize), m, ZEB_MAX_MESSAGE);
    return ZEB_SUCCESS;
}

}  // namespace

ResultCode wZEBFormRequestMessage(const ExchangeContext *context, char *out, int outSize) {
    if (context == nullptr || out == nullptr || outSize < ZEB_MAX_MESSAGE)
        return ZEB_INVALID_PARAMETER;
    ZebPtr<char> message(static_cast<char *>(zebMalloc(kMessageSize)));
    if (!message) return ZEB_NO_MEMORY;
    ZebPtr<char> text(static_cast<char *>(zebMalloc(kMessageSize)));
    if (!text) return ZEB_NO_MEMORY;
    return formRequest(context, out, outSize, message.get(), text.get(), nullptr);
}

ResultCode zebFormRequestIn(const ExchangeContext *context, char *out, int outSize,
                            ZebSessionRoom *room) {
    if (context == nullptr || out == nullptr || outSize < ZEB_MAX_MESSAGE || room == nullptr)
        return ZEB_INVALID_PARAMETER;
    static_assert(sizeof room->forming >= kMessageSize && sizeof room->text >= kMessageSize);
    return formRequest(context, out, outSize, room->forming, room->text, room);
}

ResultCode wZEBResetResponseFields(ExchangeContext *context) {
    if (context == nullptr) return ZEB_INVALID_PARAMETER;
    context->respOpCode = 0;
    context->respSeqNum = 0;
    std::memset(context->serverVer, 0, sizeof context->serverVer);
    std::memset(context->sessionId, 0, sizeof context->sessionId);
    // The body is read only as a text: emptied, not zeroed through its 15 KB.
    context->respData[0] = '\0';
    return ZEB_SUCCESS;
}

namespace {

// Where a response's body stood once opened: in the clear, or deciphered
// into the message's characters [begin, end).
struct OpenedBody {
    bool inClear = false;
    size_t begin = 0;
    size_t end = 0;
};

// Opens the encrypted body at bodyText (bodyLength characters) of a message
// of length characters in the room: decoded into it and deciphered in place
// with the session's kept context.
ResultCode openBodyIn(ZebSessionRoom *room, char *message, size_t length, size_t bodyText,
                      size_t bodyLength, OpenedBody *opened) {
    if (bodyLength > 0 && message[bodyText] == '<') {  // a plain body
        opened->inClear = true;
        return ZEB_SUCCESS;
    }
    // The base64 text ends before the end tag's "<", as it would at the
    // terminator of a copy. An empty body counts as encrypted and opens to
    // an empty text.
    static_assert(sizeof room->opened >= (ZEB_MAX_MESSAGE + 3) / 4 * 3 + 1);
    const int count = wZEBBase64Decode(room->opened, message + bodyText);
    // Only whole blocks can be deciphered.
    if (count % 16 != 0) return ZEB_INTERNAL_ERROR;
    if (!zebCipherInPlace(room->ciphers.decrypt, room->opened, count)) return ZEB_NO_MEMORY;
    const size_t plainText =
        zebStrnlen(reinterpret_cast<const char *>(room->opened), static_cast<size_t>(count));
    if (plainText > bodyLength) return ZEB_INTERNAL_ERROR;
    const size_t bodyEnd = bodyText + bodyLength;
    std::memcpy(message + bodyText, room->opened, plainText);
    std::memmove(message + bodyText + plainText, message + bodyEnd, length - bodyEnd + 1);
    opened->begin = bodyText;
    opened->end = bodyText + plainText;
    return ZEB_SUCCESS;
}

// Opens the body of a message in place; *opened says whether it stood in
// the clear (the answer to the opening, OpCode 1, is never deciphered) or
// where its plaintext now lies.
ResultCode openBody(char *message, const unsigned char *key, ZebSessionRoom *room,
                    OpenedBody *opened) {
    *opened = OpenedBody{};
    size_t length = zebStrnlen(message, kMessageSize);
    if (length > ZEB_MAX_MESSAGE) return ZEB_INVALID_PARAMETER;  // not a message

    std::string_view opText;
    if (!zebXmlTagContent(message, length, "OpCode", ZebTagMatch::Exact, &opText))
        return ZEB_INVALID_SERVER_DATA;
    // The field holds 7 characters; a longer OpCode text is malformed.
    if (opText.size() >= kOpCodeField) return ZEB_INVALID_SERVER_DATA;
    int32_t opCode = 0;
    if (!zebReadInt32(opText.data(), opText.size(), kZebFormattedInt32, &opCode))
        return ZEB_INVALID_SERVER_DATA;
    // The answer to the opening is never encrypted.
    if (opCode == 1) {
        opened->inClear = true;
        return ZEB_SUCCESS;
    }

    std::string_view body;
    if (!zebXmlTagContent(message, length, "Body", ZebTagMatch::Exact, &body))
        return ZEB_INVALID_SERVER_DATA;
    const size_t bodyText = static_cast<size_t>(body.data() - message);
    const size_t bodyLength = body.size();
    const size_t bodyEnd = bodyText + bodyLength;
    if (room != nullptr) return openBodyIn(room, message, length, bodyText, bodyLength, opened);

    ZebPtr<char> copy(static_cast<char *>(zebCalloc(bodyLength + 1, 1)));
    if (!copy) return ZEB_NO_MEMORY;
    std::memcpy(copy.get(), message + bodyText, bodyLength);
    if (copy.get()[0] == '<') {  // a plain body
        opened->inClear = true;
        return ZEB_SUCCESS;
    }

    // An empty body counts as encrypted and opens to an empty text.
    int count = 0;
    ZebPtr<unsigned char> cipher(
        reinterpret_cast<unsigned char *>(wZEBBase64DecodeNew(copy.get(), &count)));
    if (!cipher) return ZEB_NO_MEMORY;
    copy.reset();
    // Only whole blocks can be deciphered.
    if (count % 16 != 0) return ZEB_INTERNAL_ERROR;
    int plainLength = count;
    ZebPtr<char> plain(
        reinterpret_cast<char *>(wZEBDecryptData(cipher.get(), &plainLength, key)));
    if (!plain) return ZEB_NO_MEMORY;  // valid input: the allocation failed
    cipher.reset();

    // The plaintext up to its first zero byte takes the place of the base64
    // text, which is always longer, so the message only shrinks.
    size_t plainText = zebStrnlen(plain.get(), static_cast<size_t>(count));
    if (plainText > bodyLength) return ZEB_INTERNAL_ERROR;
    std::memcpy(message + bodyText, plain.get(), plainText);
    std::memmove(message + bodyText + plainText, message + bodyEnd, length - bodyEnd + 1);
    opened->begin = bodyText;
    opened->end = bodyText + plainText;
    return ZEB_SUCCESS;
}

// Whether text[from, to) holds a start tag of Data or Check (or of a name
// that begins so).
bool holdsBodyTag(const char *text, size_t from, size_t to) {
    if (to <= from) return false;
    const std::string_view part(text + from, to - from);
    return part.find("<Data") != std::string_view::npos ||
           part.find("<Check") != std::string_view::npos;
}

}  // namespace

ResultCode wZEBOpenResponseBody(char *message, const unsigned char *key) {
    if (message == nullptr || key == nullptr) return ZEB_INVALID_PARAMETER;
    OpenedBody opened;
    return openBody(message, key, nullptr, &opened);
}

bool wZEBPeekResponseSeqNum(const char *message, uint32_t *seqNum) {
    if (message == nullptr || seqNum == nullptr) return false;
    const std::string_view whole(message, zebStrnlen(message, kMessageSize));
    // The header ends where the body begins.
    const size_t header = std::min(whole.find("<Body>"), whole.size());
    std::string_view text;
    if (!zebXmlTagContent(message, header, "SeqNum", ZebTagMatch::Exact, &text)) return false;
    return readSeqNum(text.data(), text.size(), seqNum);
}

namespace {

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool allSpace(const char *text, int begin, int end) {
    for (int i = begin; i < end; ++i)
        if (!xmlSpace(text[i])) return false;
    return true;
}

// Keeps in the room the elements that the message's parse gave for the
// body, when a parse of the body text alone would give the very same ones:
// the message is UTF-8 with no declaration or document type (it begins
// with its root's start tag), the body text is exactly the content of the
// first Data element, all of whose entries were stored, and that content is
// one element with white space at most around it (a document of its own).
void keepBodyElements(ZebSessionRoom *room, const ExchangeContext *context, const char *message,
                      const ZebXmlSpan &span, const char *dataBegin, const char *dataEnd) {
    if (message[0] != '<' || message[1] == '?' || message[1] == '!') return;
    if (!span.closed || span.overflowed || span.children != 1) return;
    if (dataBegin != message + span.contentBegin || dataEnd != message + span.contentEnd) return;
    if (!allSpace(message, span.contentBegin, span.firstChild) ||
        !allSpace(message, span.lastChildEnd, span.contentEnd))
        return;
    const int length = span.contentEnd - span.contentBegin;
    if (length < 0 || length > ZEB_MAX_MESSAGE ||
        zebStrnlen(context->respData, sizeof context->respData) != static_cast<size_t>(length))
        return;
    const int first = span.entry + 1;
    const int count = span.endEntries - first;
    if (first < 1 || count < 1 || span.endEntries > ZEB_ROOM_ELEMENTS) return;
    room->body = ZebParsedBody{true, room->elements + first, count, context->respData, length};
}

// Checks a response with a list of kResponseElements entries, the reader
// (null: a parser of its own) and a buffer of kMessageSize bytes for the
// body.
ResultCode checkResponse(ExchangeContext *context, char *message, XmlElement *elements,
                         ZebXmlReader *reader, char *data, ZebSessionRoom *room) {
    if (room != nullptr) room->body.ready = false;
    wZEBResetResponseFields(context);
    OpenedBody opened;
    ResultCode rc = openBody(message, context->sessionKey, room, &opened);
    if (rc != ZEB_SUCCESS) return rc;
    // The digest is not keyed: after the opening only a body under the
    // session key shows that the answer comes from the server, so its Data
    // and Check must come from that body, not from the text around it.
    const bool keyed = context->opCode != OPC_OPEN_SESSION;
    if (keyed && opened.inClear) return ZEB_INVALID_SERVER_DATA;
    if (keyed && (holdsBodyTag(message, 0, opened.begin) ||
                  holdsBodyTag(message, opened.end, zebStrnlen(message, kMessageSize))))
        return ZEB_INVALID_SERVER_DATA;

    // A message that does not parse leaves the list empty and fails the
    // count below; running out of memory is reported as such.
    int count = kResponseElements;
    ZebXmlSpan span{};
    span.name = "Data";
    rc = zebXmlParseSpanning(reader, message,
                             static_cast<int>(zebStrnlen(message, ZEB_MAX_MESSAGE)), elements,
                             &count, room != nullptr ? &span : nullptr);
    if (rc == ZEB_NO_MEMORY) return rc;
    if (rc != ZEB_SUCCESS) count = 0;
    const bool parsed = rc == ZEB_SUCCESS;
    const char *dataBegin = nullptr;
    const char *dataEnd = nullptr;

    char expected[kCheckChars + 1] = {0};
    int matches = 0;
    for (int i = 0; i < count; ++i) {
        const XmlElement &e = elements[i];
        const char *name = e.name;
        if (std::strcmp(name, "OpCode") == 0) {
            if (!zebReadInt32(e.text, sizeof e.text, kZebFormattedInt32, &context->respOpCode))
                return ZEB_INVALID_SERVER_DATA;
            ++matches;
        } else if (std::strcmp(name, "ServerVer") == 0) {
            zebCopyText(context->serverVer, sizeof context->serverVer, e.text, 19);
            ++matches;
        } else if (std::strcmp(name, "SessionId") == 0) {
            zebCopyText(context->sessionId, sizeof context->sessionId, e.text, 32);
            ++matches;
        } else if (std::strcmp(name, "SeqNum") == 0) {
            if (!readSeqNum(e.text, sizeof e.text, &context->respSeqNum))
                return ZEB_INVALID_SERVER_DATA;
            ++matches;
        } else if (std::strcmp(name, "Data") == 0) {
            // The body is taken raw from the message text: it is XML of its
            // own and may be longer than an element's text.
            // As wZEBXmlGetInnerText into data of kMessageSize bytes.
            std::string_view inner;
            if (!zebXmlTagContent(message, std::strlen(message), "Data", ZebTagMatch::Loose,
                                  &inner))
                return ZEB_INVALID_XML;
            dataBegin = inner.data();
            dataEnd = dataBegin + inner.size();
            const size_t length = inner.size();
            if (length >= static_cast<size_t>(kMessageSize)) return ZEB_BUFFER_TOO_SMALL;
            std::memcpy(data, dataBegin, length);
            data[length] = '\0';
            zebCopyText(context->respData, sizeof context->respData, data, ZEB_MAX_MESSAGE);
            ++matches;
        } else if (std::strcmp(name, "Check") == 0) {
            zebCopyText(expected, sizeof expected, e.text, kCheckChars);
            ++matches;
        }
    }
    if (matches != 6) return ZEB_INVALID_SERVER_DATA;
    // The answer to the opening, whichever OpCode text came first.
    if (keyed && context->respOpCode == 1) return ZEB_INVALID_SERVER_DATA;

    context->respData[ZEB_MAX_MESSAGE] = '\0';
    rc = wZEBCheckDigest(context->respData,
                         static_cast<int>(zebStrnlen(context->respData, ZEB_MAX_MESSAGE)),
                         expected);
    if (rc == ZEB_SUCCESS && room != nullptr && parsed)
        keepBodyElements(room, context, message, span, dataBegin, dataEnd);
    return rc;
}

}  // namespace

ResultCode wZEBCheckResponseMessage(ExchangeContext *context, char *message) {
    if (context == nullptr || message == nullptr) return ZEB_INVALID_PARAMETER;
    ZebPtr<XmlElement> elements(
        static_cast<XmlElement *>(zebMalloc(kResponseElements * sizeof(XmlElement))));
    if (!elements) return ZEB_NO_MEMORY;
    ZebPtr<char> data(static_cast<char *>(zebMalloc(kMessageSize)));
    if (!data) return ZEB_NO_MEMORY;
    return checkResponse(context, message, elements.get(), nullptr, data.get(), nullptr);
}

ResultCode zebCheckResponseIn(ExchangeContext *context, char *message, ZebSessionRoom *room) {
    if (context == nullptr || message == nullptr || room == nullptr) return ZEB_INVALID_PARAMETER;
    static_assert(ZEB_ROOM_ELEMENTS >= kResponseElements && sizeof room->data >= kMessageSize);
    return checkResponse(context, message, room->elements, room->reader, room->data, room);
}
