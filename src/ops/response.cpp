#include "ops/response.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "protect/base64.h"
#include "platform/strings.h"
#include "text/number.h"

int32_t zebReadInt(const char *text) {
    int32_t value = 0;
    zebReadInt32(text, SIZE_MAX, kZebFormattedInt32, &value);
    return value;
}

bool zebReadErrorCode(const char *text, int32_t *value) {
    return zebReadInt32(text, SIZE_MAX, kZebDigitsInt32, value);
}

ResultCode zebParseBody(const char *body, int maxChars, int capacity,
                        ZebPtr<XmlElement> *list, int *count) {
    size_t length = zebStrnlen(body, static_cast<size_t>(maxChars));
    ZebPtr<char> copy(static_cast<char *>(zebCalloc(length + 1, 1)));
    if (!copy) return ZEB_NO_MEMORY;
    std::memcpy(copy.get(), body, length);
    ZebPtr<XmlElement> elements = zebNewZeroed<XmlElement>(static_cast<size_t>(capacity));
    if (!elements) return ZEB_NO_MEMORY;
    int stored = capacity;
    ResultCode rc = wZEBXmlParse(copy.get(), static_cast<int>(length), elements.get(), &stored);
    if (rc != ZEB_SUCCESS) return rc;
    *list = std::move(elements);
    *count = stored;
    return ZEB_SUCCESS;
}

ResultCode zebParseAnswer(const char *body, int maxChars, int capacity, const char *root,
                          ZebPtr<XmlElement> *list, int *count) {
    ZebPtr<XmlElement> elements;
    int stored = 0;
    ResultCode rc = zebParseBody(body, maxChars, capacity, &elements, &stored);
    if (rc != ZEB_SUCCESS) return rc;
    if (stored < 1 || !zebAnswerRoot(elements.get()[0], root)) return ZEB_INVALID_XML;
    *list = std::move(elements);
    *count = stored;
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

const char *zebAttribute(const XmlElement &element, const char *name) {
    int strings = element.attributeCount;
    if (strings > 10) strings = 10;
    for (int i = 0; i + 1 < strings; i += 2)
        if (std::strcmp(element.attributes[i], name) == 0) return element.attributes[i + 1];
    return nullptr;
}
