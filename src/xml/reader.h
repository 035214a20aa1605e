// XML read into a flat list of elements in document order (Expat).
#pragma once

#include <cstdint>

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
};

// wZEBXmlParse straight into list, with the room's reader: the same
// elements and results, but a refused document leaves the first entries of
// list written (the count stays untouched). Nothing of an entry is written
// beyond the terminators of its strings and its empty attribute slots.
ResultCode zebXmlParseInto(ZebXmlReader *reader, const char *text, int length,
                           XmlElement *list, int *count);
