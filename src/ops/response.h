// Pieces that the response parsers share.
#pragma once

#include <cstdint>
#include <cstring>

#include "dwipapi32w.h"
#include "platform/alloc.h"
#include "xml/reader.h"

// A decimal number as the runtime's atoi reads it (leading white space, a
// sign, digits; no number gives 0), clamped to the int32 range.
int32_t zebReadInt(const char *text);

// A strict ErrorCode: decimal digits only, within the int32 range. False
// for anything else (the callers then refuse the response).
bool zebReadErrorCode(const char *text, int32_t *value);

// Whether element is named name (exactly, case included).
inline bool zebNamed(const XmlElement &element, const char *name) {
    return std::strcmp(element.name, name) == 0;
}

// Whether element is the root of an answer named name or of the server's
// refusal, "OtherError".
inline bool zebAnswerRoot(const XmlElement &element, const char *name) {
    return zebNamed(element, name) || zebNamed(element, "OtherError");
}

// Parses at most the first maxChars characters of body into a new list of
// capacity elements. On success *list owns the list and *count holds the
// number of elements stored. Returns the reader's code, or ZEB_NO_MEMORY.
ResultCode zebParseBody(const char *body, int maxChars, int capacity,
                        ZebPtr<XmlElement> *list, int *count);

// zebParseBody for an answer whose first element must be root or the
// server's refusal: ZEB_INVALID_XML when it is neither (or there is none).
ResultCode zebParseAnswer(const char *body, int maxChars, int capacity, const char *root,
                          ZebPtr<XmlElement> *list, int *count);

// Decodes the base64 server message (at most its first 717 characters) into
// message (messageSize bytes, terminated). ZEB_NO_MEMORY when the decoded
// copy cannot be had.
ResultCode zebDecodeServerMessage(const char *text, char *message, int messageSize);

// The value of attribute name of element, or null.
const char *zebAttribute(const XmlElement &element, const char *name);
