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

// The element list of a parsed body: the room's own list, or one made for
// this body when there is no room (or it is too small).
struct ZebBodyList {
    ZebPtr<XmlElement> owned;
    const XmlElement *entries = nullptr;
    int count = 0;
};

// Parses at most the first maxChars characters of body into a list of
// capacity elements: room's (null: none) or a new one. On success *list
// holds the elements stored. Returns the reader's code, or ZEB_NO_MEMORY.
ResultCode zebParseBody(const ZebParseRoom *room, const char *body, int maxChars, int capacity,
                        ZebBodyList *list);

// zebParseBody for an answer whose first element must be root or the
// server's refusal: ZEB_INVALID_XML when it is neither (or there is none).
ResultCode zebParseAnswer(const ZebParseRoom *room, const char *body, int maxChars, int capacity,
                          const char *root, ZebBodyList *list);

// Decodes the base64 server message (at most its first 717 characters) into
// message (messageSize bytes, terminated). ZEB_NO_MEMORY when the decoded
// copy cannot be had.
ResultCode zebDecodeServerMessage(const char *text, char *message, int messageSize);

// The server's refusal in an answer read leniently (licences, selector,
// licence count): ErrorCode as zebReadInt reads it into *serverError, ErrMsg
// decoded into message. True when element is one of the two; *rc is then
// the decoding's code (ZEB_SUCCESS for ErrorCode), else it is left as it is.
bool zebTakeRefusal(const XmlElement &element, int32_t *serverError, char *message,
                    int messageSize, ResultCode *rc);

// The value of attribute name of element, or null.
const char *zebAttribute(const XmlElement &element, const char *name);
