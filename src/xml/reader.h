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

// *count: capacity of list on entry, elements stored on success.
ResultCode wZEBXmlParse(const char *text, int length, XmlElement *list,
                        int *count);
// Raw text between the first start tag "<name" and the first "</name"
// after it. *length: size of out on entry, characters stored on success.
ResultCode wZEBXmlGetInnerText(const char *text, const char *name, char *out,
                               int *length);
