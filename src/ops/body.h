// Writes a request body with the XML writer and keeps the first failure, so
// that a body that does not fit is refused instead of being sent without
// the parts that did not fit.
#pragma once

#include "dwipapi32w.h"
#include "xml/writer.h"

struct BodyWriter {
    char *buffer;
    int size;  // writer size: the text and its terminator fit in it
    ResultCode status;
};

inline BodyWriter bodyWriter(char *buffer, int size) {
    wZEBXmlClearBuffer(buffer, size);
    return BodyWriter{buffer, size, ZEB_SUCCESS};
}

// The writer reports a base64 copy it could not allocate as an invalid
// parameter; the body writer only passes valid arguments, so that result
// means no memory.
inline void bodyKeep(BodyWriter &w, ResultCode rc) {
    if (w.status != ZEB_SUCCESS) return;
    w.status = rc == ZEB_INVALID_PARAMETER ? ZEB_NO_MEMORY : rc;
}

inline void bodyOpen(BodyWriter &w, const char *name) {
    if (w.status == ZEB_SUCCESS) bodyKeep(w, wZEBXmlOpenElement(name, w.buffer, w.size));
}
inline void bodyClose(BodyWriter &w, const char *name) {
    if (w.status == ZEB_SUCCESS) bodyKeep(w, wZEBXmlCloseElement(name, w.buffer, w.size));
}
inline void bodyText(BodyWriter &w, const char *text) {
    if (w.status == ZEB_SUCCESS) bodyKeep(w, wZEBXmlAppendText(text, w.buffer, w.size));
}
inline void bodyBase64Text(BodyWriter &w, const char *text) {
    if (w.status == ZEB_SUCCESS) bodyKeep(w, wZEBXmlAppendBase64Text(text, w.buffer, w.size));
}
inline void bodyBase64Attribute(BodyWriter &w, const char *name, const char *value) {
    if (w.status == ZEB_SUCCESS)
        bodyKeep(w, wZEBXmlAddBase64Attribute(name, value, w.buffer, w.size));
}
// An element holding the base64 text of text.
inline void bodyBase64Element(BodyWriter &w, const char *name, const char *text) {
    bodyOpen(w, name);
    bodyBase64Text(w, text);
    bodyClose(w, name);
}
