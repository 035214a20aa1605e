// Writes a request body with the XML writer and keeps the first failure, so
// that a body that does not fit is refused instead of being sent without
// the parts that did not fit.
#pragma once

#include <cstring>

#include "dwipapi32w.h"
#include "xml/writer.h"

struct BodyWriter {
    char *buffer;
    int size;  // writer size: the text and its terminator fit in it
    ResultCode status;
    // The writer is given the text from here on: the last "<" or ">" written
    // (or the start), which is as far back as any of its calls looks. So a
    // call does not walk the whole body to find its end, and the body costs
    // time in proportion to its length, not to its square.
    int from = 0;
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

// Runs one writer call, call(text, size), on the text from w.from, then
// moves w.from to the last "<" or ">" of the text. The call acts as on the
// whole buffer: the text it looks back over (trailing spaces, the last tag
// mark) lies after w.from, the character at w.from is no space, and its
// room test comes to the same with the size counted from w.from.
template <class Call>
inline void bodyCall(BodyWriter &w, Call call) {
    if (w.status != ZEB_SUCCESS) return;
    char *text = w.buffer + w.from;
    const int size = w.size - w.from;
    bodyKeep(w, call(text, size));
    if (w.status != ZEB_SUCCESS) return;
    for (size_t i = ::strnlen(text, static_cast<size_t>(size)); i > 0; --i) {
        if (text[i - 1] == '<' || text[i - 1] == '>') {
            w.from += static_cast<int>(i - 1);
            break;
        }
    }
}

inline void bodyOpen(BodyWriter &w, const char *name) {
    bodyCall(w, [name](char *text, int size) { return wZEBXmlOpenElement(name, text, size); });
}
inline void bodyClose(BodyWriter &w, const char *name) {
    bodyCall(w, [name](char *text, int size) { return wZEBXmlCloseElement(name, text, size); });
}
inline void bodyText(BodyWriter &w, const char *text) {
    bodyCall(w, [text](char *at, int size) { return wZEBXmlAppendText(text, at, size); });
}

inline void bodyBase64Text(BodyWriter &w, const char *text) {
    bodyCall(w, [text](char *at, int size) { return wZEBXmlAppendBase64Text(text, at, size); });
}
inline void bodyBase64Attribute(BodyWriter &w, const char *name, const char *value) {
    bodyCall(w, [name, value](char *at, int size) { return wZEBXmlAddBase64Attribute(name, value, at, size); });
}
// An element holding the base64 text of text.
inline void bodyBase64Element(BodyWriter &w, const char *name, const char *text) {
    bodyOpen(w, name);
    bodyBase64Text(w, text);
    bodyClose(w, name);
}
