#include "xml/reader.h"

#include <expat.h>

#include <cstring>

#include "platform/alloc.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "text/helpers.h"

namespace {

// Sanity bounds: the largest document the protocol exchanges is 15360
// characters and the largest list 54 elements. Anything far beyond is a
// caller's fault, not a document.
constexpr int kMaxLength = 1 << 20;
constexpr int kMaxCapacity = 1024;
constexpr int kMaxAttributeStrings = 10;
constexpr int kMaxText = 4096;
// The longest tag name looked for by its bytes.
constexpr size_t kMaxTagName = 64;

// The list being filled. Character data goes to the newest entry (the one
// of the most recent start tag) while that entry waits for its text; once
// a start tag finds the list full, no later text has an entry to go to.
struct Filling {
    XmlElement *list;
    int capacity;
    int used;         // entries stored, in document order
    bool waiting;     // the newest entry has no text yet
    bool overflowed;  // a start tag found no room
    XML_Parser parser;
    // Watched (null: nothing): the first element of span->name.
    ZebXmlSpan *span = nullptr;
    int depth = 0;       // elements open
    int spanDepth = 0;   // depth of the watched one while open (0: not open)
    bool spanSeen = false;
};

void XMLCALL wZEBXmlStartElementHandler(void *userData, const XML_Char *name,
                                        const XML_Char **attributes) {
    Filling *work = static_cast<Filling *>(userData);
    // Surplus elements beyond the list are ignored; so is their text.
    if (work->used >= work->capacity) {
        work->overflowed = true;
        return;
    }
    XmlElement *entry = &work->list[work->used++];
    work->waiting = true;
    zebCopyText(entry->name, sizeof entry->name, name);
    int strings = 0;
    for (; attributes != nullptr && attributes[strings] != nullptr &&
           strings < kMaxAttributeStrings;
         ++strings)
        zebCopyText(entry->attributes[strings], sizeof entry->attributes[strings],
                    attributes[strings]);
    entry->attributeCount = strings;
    for (int i = strings; i < kMaxAttributeStrings; ++i) entry->attributes[i][0] = '\0';
    entry->text[0] = '\0';
}

void XMLCALL wZEBXmlCharacterDataHandler(void *userData, const XML_Char *data,
                                         int length) {
    Filling *work = static_cast<Filling *>(userData);
    // The piece belongs to the most recent start tag; none, or one that got
    // no entry, leaves nothing to give it to.
    if (work->used == 0 || work->overflowed || !work->waiting) return;
    if (length < 0 || length > kMaxText) return;
    XmlElement *entry = &work->list[work->used - 1];
    std::memcpy(entry->text, data, static_cast<size_t>(length));
    entry->text[length] = '\0';
    if (wZEBIsBlank(entry->text)) entry->text[0] = '\0';
    work->waiting = false;
}

// Documents never declare entities: refusing the declaration stops entity
// expansion before it starts (the protocol uses no document type at all).
void XMLCALL refuseEntityDeclaration(void *userData, const XML_Char *, int,
                                     const XML_Char *, int, const XML_Char *,
                                     const XML_Char *, const XML_Char *,
                                     const XML_Char *) {
    Filling *work = static_cast<Filling *>(userData);
    XML_StopParser(work->parser, XML_FALSE);
}

// The handlers of a watched parse: the same filling, with depths and the
// watched element's offsets kept.
void XMLCALL spanStartHandler(void *userData, const XML_Char *name, const XML_Char **attributes) {
    Filling *work = static_cast<Filling *>(userData);
    ++work->depth;
    ZebXmlSpan *span = work->span;
    const int offset = static_cast<int>(XML_GetCurrentByteIndex(work->parser));
    if (work->spanDepth > 0 && work->depth == work->spanDepth + 1) {
        if (span->children++ == 0) span->firstChild = offset;
    }
    const bool watched = !work->spanSeen && std::strcmp(name, span->name) == 0;
    const bool stored = work->used < work->capacity;
    wZEBXmlStartElementHandler(userData, name, attributes);
    if (watched) {
        work->spanSeen = true;
        if (stored) {
            work->spanDepth = work->depth;
            span->entry = work->used - 1;
            span->contentBegin = offset + XML_GetCurrentByteCount(work->parser);
        }
    }
}

void XMLCALL spanEndHandler(void *userData, const XML_Char *) {
    Filling *work = static_cast<Filling *>(userData);
    if (work->spanDepth > 0) {
        ZebXmlSpan *span = work->span;
        const int offset = static_cast<int>(XML_GetCurrentByteIndex(work->parser));
        if (work->depth == work->spanDepth + 1) {
            span->lastChildEnd = offset + XML_GetCurrentByteCount(work->parser);
        } else if (work->depth == work->spanDepth) {
            span->closed = true;
            span->overflowed = work->overflowed;
            span->endEntries = work->used;
            span->contentEnd = offset;
            work->spanDepth = 0;
        }
    }
    --work->depth;
}

const XML_Memory_Handling_Suite kMemorySuite = {zebMalloc, zebRealloc, zebFree};

struct ParserFree {
    void operator()(XML_ParserStruct *parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

bool validArguments(const char *text, int length, const XmlElement *list, const int *count) {
    return text != nullptr && list != nullptr && count != nullptr && length >= 0 &&
           length <= kMaxLength && *count >= 0 && *count <= kMaxCapacity;
}

// Parses with parser, made ready for a document, into list.
ResultCode parseWith(XML_Parser parser, const char *text, int length, XmlElement *list,
                     int *count, ZebXmlSpan *span = nullptr) {
    Filling work = {list, *count, 0, false, false, parser};
    XML_SetUserData(parser, &work);
    if (span == nullptr) {
        XML_SetElementHandler(parser, wZEBXmlStartElementHandler, nullptr);
    } else {
        work.span = span;
        span->closed = false;
        span->overflowed = false;
        span->entry = -1;
        span->endEntries = 0;
        span->contentBegin = span->contentEnd = 0;
        span->children = 0;
        span->firstChild = span->lastChildEnd = 0;
        XML_SetElementHandler(parser, spanStartHandler, spanEndHandler);
    }
    XML_SetCharacterDataHandler(parser, wZEBXmlCharacterDataHandler);
    XML_SetEntityDeclHandler(parser, refuseEntityDeclaration);
    if (XML_Parse(parser, text, length, XML_TRUE) != XML_STATUS_OK) {
        return XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY ? ZEB_NO_MEMORY
                                                               : ZEB_INVALID_XML;
    }
    *count = work.used;
    return ZEB_SUCCESS;
}

ResultCode parseOnce(const char *text, int length, XmlElement *list, int *count,
                     ZebXmlSpan *span = nullptr) {
    ParserPtr parser(XML_ParserCreate_MM(nullptr, &kMemorySuite, nullptr));
    if (!parser) return ZEB_NO_MEMORY;
    return parseWith(parser.get(), text, length, list, count, span);
}

}  // namespace

ResultCode wZEBXmlParse(const char *text, int length, XmlElement *list,
                        int *count) {
    if (!validArguments(text, length, list, count)) return ZEB_INVALID_PARAMETER;
    // Read into a list of its own first, so that a refused document
    // leaves the caller's list untouched.
    const int capacity = *count;
    ZebPtr<XmlElement> work(static_cast<XmlElement *>(
        zebMalloc(static_cast<size_t>(capacity > 0 ? capacity : 1) * sizeof(XmlElement))));
    if (!work) return ZEB_NO_MEMORY;
    int stored = capacity;
    ResultCode rc = parseOnce(text, length, work.get(), &stored);
    if (rc != ZEB_SUCCESS) return rc;
    for (int i = 0; i < stored; ++i) list[i] = work.get()[i];
    *count = stored;
    return ZEB_SUCCESS;
}

struct ZebXmlReader {
    XML_Parser parser;
    unsigned long salt;  // 0: none could be drawn, the parser draws its own
    bool used;           // a document was parsed since the parser was made
};

ResultCode zebNewXmlReader(ZebXmlReader **reader) {
    if (reader == nullptr) return ZEB_INVALID_PARAMETER;
    *reader = nullptr;
    ZebPtr<ZebXmlReader> made(static_cast<ZebXmlReader *>(zebMalloc(sizeof(ZebXmlReader))));
    if (!made) return ZEB_NO_MEMORY;
    made->parser = XML_ParserCreate_MM(nullptr, &kMemorySuite, nullptr);
    if (made->parser == nullptr) return ZEB_NO_MEMORY;
    made->salt = 0;
    zebRandomBytes(reinterpret_cast<unsigned char *>(&made->salt), sizeof made->salt);
    made->used = false;
    *reader = made.release();
    return ZEB_SUCCESS;
}

void zebFreeXmlReader(ZebXmlReader *reader) {
    if (reader == nullptr) return;
    XML_ParserFree(reader->parser);
    zebFree(reader);
}

ResultCode zebXmlParseSpanning(ZebXmlReader *reader, const char *text, int length,
                               XmlElement *list, int *count, ZebXmlSpan *span) {
    if (!validArguments(text, length, list, count)) return ZEB_INVALID_PARAMETER;
    if (span != nullptr && span->name == nullptr) return ZEB_INVALID_PARAMETER;
    if (reader == nullptr) return parseOnce(text, length, list, count, span);
    // A reset keeps the parser's blocks but forgets its handlers and salt.
    if (reader->used && XML_ParserReset(reader->parser, nullptr) != XML_TRUE)
        return ZEB_INTERNAL_ERROR;
    reader->used = true;
    if (reader->salt != 0) XML_SetHashSalt(reader->parser, reader->salt);
    return parseWith(reader->parser, text, length, list, count, span);
}

ResultCode zebXmlParseInto(ZebXmlReader *reader, const char *text, int length,
                           XmlElement *list, int *count) {
    return zebXmlParseSpanning(reader, text, length, list, count, nullptr);
}

bool zebXmlTagContent(const char *text, size_t length, const char *name, ZebTagMatch match,
                      std::string_view *content) {
    if (text == nullptr || name == nullptr || content == nullptr) return false;
    const bool exact = match == ZebTagMatch::Exact;
    size_t nameLength = zebStrnlen(name, kMaxTagName + 1);
    if (nameLength > kMaxTagName) {
        if (exact) return false;
        nameLength = kMaxTagName;
    }
    // "</name>": the end tag, and the start tag from its second byte on.
    char tags[kMaxTagName + 4] = "</";
    std::memcpy(tags + 2, name, nameLength);
    tags[nameLength + 2] = '>';
    const size_t tagLength = nameLength + (exact ? 3 : 2);
    const std::string_view endTag(tags, tagLength);
    char startTags[kMaxTagName + 3] = "<";
    std::memcpy(startTags + 1, name, nameLength);
    startTags[nameLength + 1] = '>';
    const std::string_view startTag(startTags, tagLength - 1);

    const std::string_view whole(text, length);
    const size_t start = whole.find(startTag);
    if (start == std::string_view::npos) return false;
    size_t begin = start + startTag.size();
    if (!exact) {
        // The start tag ends at the first ">" (its attributes are skipped);
        // a "<" before it means the tag is broken.
        const size_t close = whole.find_first_of("<>", start + 1);
        if (close == std::string_view::npos || whole[close] == '<') return false;
        begin = close + 1;
    }
    const size_t end = whole.find(endTag, begin);
    if (end == std::string_view::npos) return false;
    *content = whole.substr(begin, end - begin);
    return true;
}

ResultCode wZEBXmlGetInnerText(const char *text, const char *name, char *out,
                               int *length) {
    if (text == nullptr || name == nullptr || out == nullptr || length == nullptr ||
        *length < 0)
        return ZEB_INVALID_PARAMETER;
    std::string_view inner;
    if (!zebXmlTagContent(text, std::strlen(text), name, ZebTagMatch::Loose, &inner))
        return ZEB_INVALID_XML;

    const size_t n = inner.size();
    if (n >= static_cast<size_t>(*length)) return ZEB_BUFFER_TOO_SMALL;
    std::memcpy(out, inner.data(), n);
    out[n] = '\0';
    *length = static_cast<int>(n);
    return ZEB_SUCCESS;
}
