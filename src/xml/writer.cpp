#include "xml/writer.h"

#include <cstring>

#include "protect/base64.h"
#include "platform/alloc.h"

namespace {

// Length of the buffer's text, or false when the text is not terminated
// within size (such a buffer is not a writer state and is refused).
bool textLength(const char *buffer, int size, size_t *length) {
    size_t n = ::strnlen(buffer, static_cast<size_t>(size));
    if (n >= static_cast<size_t>(size)) return false;
    *length = n;
    return true;
}

// Removes trailing spaces (code 32 only) in place; returns the new length.
size_t trimTrailingSpaces(char *buffer, size_t length) {
    while (length > 0 && buffer[length - 1] == ' ') buffer[--length] = '\0';
    return length;
}

// The room rule: append only when the text, the piece and the terminator
// fit within size.
bool fits(size_t length, size_t append, int size) {
    return append < static_cast<size_t>(size) - length;
}

// Appends pieces[0..count) (null pieces are skipped) after the text of
// known length; the caller has checked the room.
void appendPieces(char *buffer, size_t length, const char *const *pieces,
                  const size_t *lengths, int count) {
    for (int i = 0; i < count; ++i) {
        if (lengths[i] == 0) continue;
        std::memcpy(buffer + length, pieces[i], lengths[i]);
        length += lengths[i];
    }
    buffer[length] = '\0';
}

// Appends all pieces when they fit, else nothing.
ResultCode appendAll(char *buffer, size_t length, int size,
                     const char *const *pieces, const size_t *lengths,
                     int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > static_cast<size_t>(size)) return ZEB_BUFFER_TOO_SMALL;
        total += lengths[i];
    }
    if (!fits(length, total, size)) return ZEB_BUFFER_TOO_SMALL;
    appendPieces(buffer, length, pieces, lengths, count);
    return ZEB_SUCCESS;
}

bool isEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

void wZEBXmlClearBuffer(char *buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    std::memset(buffer, 0, static_cast<size_t>(size));
}

ResultCode wZEBXmlOpenElement(const char *name, char *buffer, int size) {
    if (isEmpty(name) || buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    size_t length = 0;
    if (!textLength(buffer, size, &length)) return ZEB_INVALID_PARAMETER;
    length = trimTrailingSpaces(buffer, length);
    // Any text not ending in ">" ends in a pending start tag.
    bool pending = length > 0 && buffer[length - 1] != '>';
    const char *pieces[] = {pending ? ">" : "", "<", name};
    const size_t lengths[] = {pending ? 1u : 0u, 1, std::strlen(name)};
    return appendAll(buffer, length, size, pieces, lengths, 3);
}

ResultCode wZEBXmlAppendText(const char *text, char *buffer, int size) {
    if (text == nullptr || buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    size_t length = 0;
    if (!textLength(buffer, size, &length)) return ZEB_INVALID_PARAMETER;
    const char *pieces[] = {">", text};
    const size_t lengths[] = {1, std::strlen(text)};
    return appendAll(buffer, length, size, pieces, lengths, 2);
}

// A text's base64 copy, wiped when it goes: the texts written in base64
// include the templates' Secret texts.
struct WipedCopyFree {
    void operator()(char *copy) const { zebFreeSecret(copy, std::strlen(copy) + 1); }
};
using WipedCopy = std::unique_ptr<char, WipedCopyFree>;

ResultCode wZEBXmlAppendBase64Text(const char *text, char *buffer, int size) {
    if (text == nullptr || buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    WipedCopy encoded(wZEBBase64EncodeNew(text, 0));
    if (!encoded) return ZEB_INVALID_PARAMETER;
    return wZEBXmlAppendText(encoded.get(), buffer, size);
}

ResultCode wZEBXmlAddAttribute(const char *name, const char *value,
                               char *buffer, int size) {
    if (isEmpty(name) || value == nullptr || buffer == nullptr || size <= 0)
        return ZEB_INVALID_PARAMETER;
    size_t length = 0;
    if (!textLength(buffer, size, &length)) return ZEB_INVALID_PARAMETER;
    const char *pieces[] = {" ", name, "=\"", value, "\""};
    const size_t lengths[] = {1, std::strlen(name), 2, std::strlen(value), 1};
    return appendAll(buffer, length, size, pieces, lengths, 5);
}

ResultCode wZEBXmlAddBase64Attribute(const char *name, const char *value,
                                     char *buffer, int size) {
    if (isEmpty(name) || value == nullptr || buffer == nullptr || size <= 0)
        return ZEB_INVALID_PARAMETER;
    WipedCopy encoded(wZEBBase64EncodeNew(value, 0));
    if (!encoded) return ZEB_INVALID_PARAMETER;
    return wZEBXmlAddAttribute(name, encoded.get(), buffer, size);
}

ResultCode wZEBXmlCloseElement(const char *name, char *buffer, int size) {
    if (isEmpty(name) || buffer == nullptr || size <= 0) return ZEB_INVALID_PARAMETER;
    size_t length = 0;
    if (!textLength(buffer, size, &length)) return ZEB_INVALID_PARAMETER;
    length = trimTrailingSpaces(buffer, length);
    // The element's start tag is still pending when a "<" comes after the
    // last ">" (it received neither text nor children).
    bool pending = false;
    for (size_t i = length; i > 0; --i) {
        char c = buffer[i - 1];
        if (c == '<' || c == '>') {
            pending = c == '<';
            break;
        }
    }
    const char *pieces[] = {pending ? ">" : "", "</", name, ">"};
    const size_t lengths[] = {pending ? 1u : 0u, 2, std::strlen(name), 1};
    return appendAll(buffer, length, size, pieces, lengths, 4);
}
