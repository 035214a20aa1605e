// XML read into a flat list of elements in document order (Expat).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dwipapi32w.h"

struct XmlElement {
    char name[65];
    int32_t attributeCount;  // strings held: names and values, 0 to 10
    char attributes[10][65]; // name, value, name, value, ...
    char text[4097];         // the first piece of character data
};

// *count: capacity of list on entry, elements stored on success. A refused
// document leaves the list and the count untouched.
ResultCode wZEBXmlParse(const char *text, int length, XmlElement *list,
                        int *count);
// Raw text between the first start tag "<name" and the first "</name"
// after it. *length: size of out on entry, characters stored on success.
ResultCode wZEBXmlGetInnerText(const char *text, const char *name, char *out,
                               int *length);

// A reader kept for many documents: one parser, reset between documents so
// that its blocks are kept, with its hash salt drawn once.
struct ZebXmlReader;
// A new reader in *reader; ZEB_NO_MEMORY when it cannot be had.
ResultCode zebNewXmlReader(ZebXmlReader **reader);
void zebFreeXmlReader(ZebXmlReader *reader);

// Room for reading documents again and again: a kept reader and a kept
// list. A null reader makes each parse create a parser of its own.
struct ZebParseRoom {
    ZebXmlReader *reader;
    XmlElement *list;
    int capacity;
    // Elements already read for one body text, or null.
    struct ZebParsedBody *parsed = nullptr;
};

// Elements already read for one body text, while ready: those that a parse
// of exactly the length characters at text would give, in order, when no
// list cuts them short. Only that very text may take them; a parse into
// the room's list makes them unready (it may overwrite them).
struct ZebParsedBody {
    bool ready;
    const XmlElement *entries;
    int count;
    const char *text;
    int length;
};

// wZEBXmlParse straight into list, with the room's reader: the same
// elements and results, but a refused document leaves the first entries of
// list written (the count stays untouched). Nothing of an entry is written
// beyond the terminators of its strings and its empty attribute slots.
ResultCode zebXmlParseInto(ZebXmlReader *reader, const char *text, int length,
                           XmlElement *list, int *count);

// What a parse saw of the first element named name: where its content lies
// in the text and which entries its descendants took.
struct ZebXmlSpan {
    const char *name;   // in: the element looked for
    bool closed;        // its start and end tags were both read, in the list
    bool overflowed;    // by its end tag a start tag had found the list full
    int entry;          // its own entry
    int endEntries;     // entries stored at its end tag: descendants are entry + 1 on
    int contentBegin;   // byte offsets of its content in the text
    int contentEnd;
    int children;       // elements directly in it
    int firstChild;     // byte offset of the first one's start tag
    int lastChildEnd;   // byte offset just past the last one's end
};

// zebXmlParseInto that also fills *span (its name set by the caller).
ResultCode zebXmlParseSpanning(ZebXmlReader *reader, const char *text, int length,
                               XmlElement *list, int *count, ZebXmlSpan *span);

// How zebXmlTagContent matches the tags of name.
enum class ZebTagMatch {
    Exact,  // "<name>" and "</name>", nothing else
    Loose,  // "<name" with anything up to the first ">" (attributes, or a
            // longer name), and "</name"; the name's first 64 characters
};

// The raw content of the first element name in text[0, length), as a span
// of text: from the end of the first start tag to the first end tag after
// it. False when either tag is missing, when a loose start tag meets a "<"
// before its ">", and for an exact name of more than 64 characters.
bool zebXmlTagContent(const char *text, size_t length, const char *name, ZebTagMatch match,
                      std::string_view *content);
