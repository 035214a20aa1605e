// Compact XML written straight into a fixed buffer; the buffer's text is the
// writer's whole state (a start tag is left open until the next operation
// needs it closed). Nothing is escaped. Every operation takes the buffer and
// its size (terminator included) last and never writes beyond the size.
#pragma once

#include "dwipapi32w.h"

void wZEBXmlClearBuffer(char *buffer, int size);
ResultCode wZEBXmlOpenElement(const char *name, char *buffer, int size);
ResultCode wZEBXmlAppendText(const char *text, char *buffer, int size);
ResultCode wZEBXmlAppendBase64Text(const char *text, char *buffer, int size);
ResultCode wZEBXmlAddAttribute(const char *name, const char *value,
                               char *buffer, int size);
ResultCode wZEBXmlAddBase64Attribute(const char *name, const char *value,
                                     char *buffer, int size);
ResultCode wZEBXmlCloseElement(const char *name, char *buffer, int size);
