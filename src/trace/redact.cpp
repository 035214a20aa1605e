/*
 * Copies a text with the content of certain elements swapped for a fixed marker, and traces the
 * result. zebRedactSecrets moves from tag to tag, with nextSecretTag finding the next element to
 * blank, and emits what lies between unchanged. zebTraceRedacted runs it twice, first to measure
 * and then to fill a block of that size.
 */
#include "trace/redact.h"

#include <cstring>

#include "platform/alloc.h"
#include "platform/strings.h"
#include "trace/trace.h"

const char kZebRedacted[] = "(redacted)";

namespace {

constexpr size_t kRedactedLength = sizeof kZebRedacted - 1;
const char *const kSecretElements[] = {"Hash", "Salt2"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first start tag of a secret element at or after from: its position,
// the position just after its name and the name, or false when there is none.
bool nextSecretTag(const char *text, size_t length, size_t from, size_t *tag, size_t *afterName,
                   const char **foundName) {
    bool found = false;
    for (const char *name : kSecretElements) {
        size_t nameLength = std::strlen(name);
        size_t at = from;
        while (at < length) {
            const void *hit = memmem(text + at, length - at, "<", 1);
            if (hit == nullptr) break;
            size_t lt = static_cast<size_t>(static_cast<const char *>(hit) - text);
            size_t after = lt + 1 + nameLength;
            // The length test comes first to keep memcmp inside the text. The character after the
            // name must end it: "<Hash>" matches, "<Hashes>" does not, nor does "</Hash>", where
            // '/' follows the '<'.
            bool named = after <= length && std::memcmp(text + lt + 1, name, nameLength) == 0 &&
                         (after == length || text[after] == '>' || text[after] == '/' ||
                          isSpace(text[after]));
            if (named) {
                // Names are searched one after another, so a later name wins only when its tag
                // stands earlier in the text.
                if (!found || lt < *tag) {
                    *tag = lt;
                    *afterName = after;
                    *foundName = name;
                    found = true;
                }
                break;
            }
            at = lt + 1;
        }
    }
    return found;
}

}  // namespace

size_t zebRedactSecrets(const char *text, size_t length, char *out) {
    size_t written = 0;
    // Counts even without a buffer, so the measuring and copying passes agree.
    auto emit = [&](const char *piece, size_t n) {
        if (out != nullptr && n > 0) std::memcpy(out + written, piece, n);
        written += n;
    };
    size_t i = 0;
    size_t tag = 0, afterName = 0;
    const char *name = nullptr;
    while (i < length && nextSecretTag(text, length, i, &tag, &afterName, &name)) {
        const void *gt = std::memchr(text + afterName, '>', length - afterName);
        if (gt == nullptr) break;  // an unfinished tag holds no content
        size_t contentStart = static_cast<size_t>(static_cast<const char *>(gt) - text) + 1;
        emit(text + i, contentStart - i);
        i = contentStart;
        if (text[contentStart - 2] == '/') continue;  // an empty element
        // Empty content gets the marker too, and the result can outgrow the input:
        // "<Hash>abc</Hash>" goes from 16 characters to 23.
        emit(kZebRedacted, kRedactedLength);
        // The content ends at the element's end tag; without one, everything
        // after the start tag is content.
        char endTag[8] = "</";
        // The array just holds "</Salt2" and its terminator; a longer name in kSecretElements
        // needs a larger one.
        zebAppendText(endTag, sizeof endTag, name);
        const void *end =
            memmem(text + contentStart, length - contentStart, endTag, std::strlen(endTag));
        i = end == nullptr ? length : static_cast<size_t>(static_cast<const char *>(end) - text);
    }
    emit(text + i, length - i);
    if (out != nullptr) out[written] = '\0';
    return written;
}

void zebTraceRedacted(const char *prefix, const char *text, const char *suffix) {
    if (!zebTraceEnabled()) return;
    int level = ZEB_TRACE_OFF;
    if (wZEBGetTraceLevel(&level) != ZEB_SUCCESS || level == ZEB_TRACE_OFF) return;
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    ZebPtr<char> copy(static_cast<char *>(zebMalloc(zebRedactSecrets(text, length, nullptr) + 1)));
    if (!copy) return;
    zebRedactSecrets(text, length, copy.get());
    // The copy is an argument, not the format, so percent signs in it stay literal.
    wZEBTrace("%s%s%s", prefix, copy.get(), suffix);
}
