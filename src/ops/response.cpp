/*
 * Turns a server answer's text into a list of XML elements and reads values out of them.
 * zebParseAnswer runs zebParseBody and then checks the root element, after which a caller can pass
 * elements to zebTakeRefusal and zebAttribute. The list may borrow the room's memory, so a later
 * parse in the same room can overwrite it.
 */
#include "ops/response.h"

#include <cstdint>
#include <cstring>

#include "protect/base64.h"
#include "platform/strings.h"
#include "text/number.h"

namespace {
// The largest list the reader takes.
constexpr int kMaxListCapacity = 1024;
}  // namespace

int32_t zebReadInt(const char *text) {
    int32_t value = 0;
    zebReadInt32(text, SIZE_MAX, kZebFormattedInt32, &value);
    return value;
}

bool zebReadErrorCode(const char *text, int32_t *value) {
    return zebReadInt32(text, SIZE_MAX, kZebDigitsInt32, value);
}

ResultCode zebParseBody(const ZebParseRoom *room, const char *body, int maxChars, int capacity,
                        ZebBodyList *list) {
    const int length = static_cast<int>(zebStrnlen(body, static_cast<size_t>(maxChars)));
    // The body's elements already read, when this is their very text, whole
    // within maxChars: a parse would store the first capacity of them.
    const ZebParsedBody *parsed = room != nullptr ? room->parsed : nullptr;
    // The terminator test rejects a body cut at maxChars: with maxChars 100 and 150 characters,
    // length is 100 and body[100] is not the end, so the text is parsed anew.
    if (parsed != nullptr && parsed->ready && body == parsed->text && length == parsed->length &&
        body[length] == '\0' && capacity >= 1 && capacity <= kMaxListCapacity) {
        // owned stays empty here, since the entries still belong to the room.
        list->entries = parsed->entries;
        list->count = parsed->count < capacity ? parsed->count : capacity;
        return ZEB_SUCCESS;
    }
    XmlElement *entries = nullptr;
    ZebXmlReader *reader = nullptr;
    if (room != nullptr && room->list != nullptr && room->capacity >= capacity) {
        entries = room->list;
        reader = room->reader;
        // Cleared before the parse overwrites the room's list, so even a failed parse leaves no
        // stale elements to reuse.
        if (room->parsed != nullptr) room->parsed->ready = false;
    } else {
        list->owned.reset(static_cast<XmlElement *>(
            zebMalloc(static_cast<size_t>(capacity > 0 ? capacity : 1) * sizeof(XmlElement))));
        if (!list->owned) return ZEB_NO_MEMORY;
        entries = list->owned.get();
    }
    // Goes in as the room available and comes back as the number of elements stored.
    int stored = capacity;
    ResultCode rc = zebXmlParseInto(reader, body, length, entries, &stored);
    if (rc != ZEB_SUCCESS) return rc;
    list->entries = entries;
    list->count = stored;
    return ZEB_SUCCESS;
}

ResultCode zebParseAnswer(const ZebParseRoom *room, const char *body, int maxChars, int capacity,
                          const char *root, ZebBodyList *list) {
    ResultCode rc = zebParseBody(room, body, maxChars, capacity, list);
    if (rc != ZEB_SUCCESS) return rc;
    // The count is tested first because entries[0] does not exist in an empty list.
    if (list->count < 1 || !zebAnswerRoot(list->entries[0], root)) return ZEB_INVALID_XML;
    return ZEB_SUCCESS;
}

ResultCode zebDecodeServerMessage(const char *text, char *message, int messageSize) {
    char encoded[718] = {0};
    zebCopyText(encoded, sizeof encoded, text, 717);
    ZebPtr<char> decoded(wZEBBase64DecodeNew(encoded, nullptr));
    if (!decoded) return ZEB_NO_MEMORY;
    zebCopyText(message, static_cast<size_t>(messageSize), decoded.get());
    return ZEB_SUCCESS;
}

bool zebTakeRefusal(const XmlElement &element, int32_t *serverError, char *message,
                    int messageSize, ResultCode *rc) {
    if (zebNamed(element, "ErrorCode")) {
        *serverError = zebReadInt(element.text);
        *rc = ZEB_SUCCESS;
        return true;
    }
    if (zebNamed(element, "ErrMsg")) {
        *rc = zebDecodeServerMessage(element.text, message, messageSize);
        return true;
    }
    return false;
}

const char *zebAttribute(const XmlElement &element, const char *name) {
    // attributeCount counts strings, names and values alternating, so the cap of 10 means five
    // pairs. With 5 strings the loop tests 0 and 2 and skips the last name, which has no value.
    int strings = element.attributeCount;
    if (strings > 10) strings = 10;
    for (int i = 0; i + 1 < strings; i += 2)
        if (std::strcmp(element.attributes[i], name) == 0) return element.attributes[i + 1];
    return nullptr;
}
