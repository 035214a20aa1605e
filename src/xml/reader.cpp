#include "xml/reader.h"

#include <expat.h>

#include <cstring>

#include "platform/alloc.h"
#include "platform/strings.h"
#include "text/helpers.h"

namespace {

// Sanity bounds: the largest document the protocol exchanges is 15360
// characters and the largest list 54 elements. Anything far beyond is a
// caller's fault, not a document.
constexpr int kMaxLength = 1 << 20;
constexpr int kMaxCapacity = 1024;
// The work list has this many entries more than the caller's list.
constexpr int kSpareEntries = 10;
constexpr int kMaxAttributeStrings = 10;
constexpr int kMaxText = 4096;

enum ParseState : int32_t {
    kFree = 0,
    kOpened = -1,     // start tag seen, no text yet
    kTextTaken = -2,  // first accepted piece of character data stored
};

struct WorkEntry {
    XmlElement element;
    int32_t parseState;
};

struct WorkList {
    WorkEntry *entries;
    int size;         // capacity + kSpareEntries
    int used;         // entries past kFree; they are taken in order
    bool overflowed;  // a start tag found no free entry
    XML_Parser parser;
};

struct ParserFree {
    void operator()(XML_ParserStruct *parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

void XMLCALL wZEBXmlStartElementHandler(void *userData, const XML_Char *name,
                                        const XML_Char **attributes) {
    WorkList *work = static_cast<WorkList *>(userData);
    // Surplus elements beyond the work list are ignored; so is their text.
    if (work->used >= work->size) {
        work->overflowed = true;
        return;
    }
    WorkEntry *entry = &work->entries[work->used++];
    entry->parseState = kOpened;
    zebCopyText(entry->element.name, sizeof entry->element.name, name);
    entry->element.attributeCount = 0;
    for (int i = 0; attributes != nullptr && attributes[i] != nullptr &&
                    i < kMaxAttributeStrings;
         ++i) {
        zebCopyText(entry->element.attributes[i], sizeof entry->element.attributes[i],
                    attributes[i]);
        entry->element.attributeCount++;
    }
    entry->element.text[0] = '\0';
}

void XMLCALL wZEBXmlCharacterDataHandler(void *userData, const XML_Char *data,
                                         int length) {
    WorkList *work = static_cast<WorkList *>(userData);
    // The piece belongs to the most recent start tag; none, or one that got
    // no entry, leaves nothing to give it to.
    if (work->used == 0 || work->overflowed) return;
    WorkEntry *entry = &work->entries[work->used - 1];
    if (entry->parseState != kOpened || length < 0 || length > kMaxText) return;
    std::memcpy(entry->element.text, data, static_cast<size_t>(length));
    entry->element.text[length] = '\0';
    if (wZEBIsBlank(entry->element.text)) entry->element.text[0] = '\0';
    entry->parseState = kTextTaken;
}

// Documents never declare entities: refusing the declaration stops entity
// expansion before it starts (the protocol uses no document type at all).
void XMLCALL refuseEntityDeclaration(void *userData, const XML_Char *, int,
                                     const XML_Char *, int, const XML_Char *,
                                     const XML_Char *, const XML_Char *,
                                     const XML_Char *) {
    WorkList *work = static_cast<WorkList *>(userData);
    XML_StopParser(work->parser, XML_FALSE);
}

const XML_Memory_Handling_Suite kMemorySuite = {zebMalloc, zebRealloc, zebFree};

}  // namespace

ResultCode wZEBXmlParse(const char *text, int length, XmlElement *list,
                        int *count) {
    if (text == nullptr || list == nullptr || count == nullptr) return ZEB_INVALID_PARAMETER;
    const int capacity = *count;
    if (length < 0 || length > kMaxLength || capacity < 0 || capacity > kMaxCapacity)
        return ZEB_INVALID_PARAMETER;

    WorkList work = {};
    work.size = capacity + kSpareEntries;
    ZebPtr<WorkEntry> entries = zebNewZeroed<WorkEntry>(static_cast<size_t>(work.size));
    if (!entries) return ZEB_NO_MEMORY;
    work.entries = entries.get();

    ParserPtr parser(XML_ParserCreate_MM(nullptr, &kMemorySuite, nullptr));
    if (!parser) return ZEB_NO_MEMORY;
    work.parser = parser.get();
    XML_SetUserData(parser.get(), &work);
    XML_SetElementHandler(parser.get(), wZEBXmlStartElementHandler, nullptr);
    XML_SetCharacterDataHandler(parser.get(), wZEBXmlCharacterDataHandler);
    XML_SetEntityDeclHandler(parser.get(), refuseEntityDeclaration);

    if (XML_Parse(parser.get(), text, length, XML_TRUE) != XML_STATUS_OK) {
        return XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY ? ZEB_NO_MEMORY
                                                                     : ZEB_INVALID_XML;
    }

    int stored = 0;
    while (stored < capacity && work.entries[stored].element.name[0] != '\0') {
        list[stored] = work.entries[stored].element;
        ++stored;
    }
    *count = stored;
    return ZEB_SUCCESS;
}

ResultCode wZEBXmlGetInnerText(const char *text, const char *name, char *out,
                               int *length) {
    if (text == nullptr || name == nullptr || out == nullptr || length == nullptr ||
        *length < 0)
        return ZEB_INVALID_PARAMETER;

    char startTag[1 + 64 + 1];
    startTag[0] = '<';
    zebCopyText(startTag + 1, sizeof startTag - 1, name, 64);
    const char *start = std::strstr(text, startTag);
    if (start == nullptr) return ZEB_INVALID_XML;
    // The start tag ends at the first ">" (its attributes are skipped); a
    // "<" before it means the tag is broken.
    const char *close = std::strpbrk(start + 1, "<>");
    if (close == nullptr || *close == '<') return ZEB_INVALID_XML;
    const char *inner = close + 1;

    char endTag[2 + 64 + 1];
    endTag[0] = '<';
    endTag[1] = '/';
    zebCopyText(endTag + 2, sizeof endTag - 2, name, 64);
    const char *end = std::strstr(inner, endTag);
    if (end == nullptr) return ZEB_INVALID_XML;

    size_t n = static_cast<size_t>(end - inner);
    if (n >= static_cast<size_t>(*length)) return ZEB_BUFFER_TOO_SMALL;
    std::memcpy(out, inner, n);
    out[n] = '\0';
    *length = static_cast<int>(n);
    return ZEB_SUCCESS;
}
