/*
 * Loads the library's settings from an XML file, falling back to built-in defaults when the file
 * cannot be used. wZEBReadConfigFile drives the rest: it sets the defaults, reads the whole text
 * into memory, blanks its line breaks and tabs, parses it into a flat element list and has that
 * list validated. The file's settings are gathered in a separate LibraryConfig and replace the
 * defaults only as a whole. Callers therefore see an error only for a null config or exhausted
 * memory.
 */
#include "config/config.h"

#include <climits>
#include <cstring>

#include "platform/alloc.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "text/helpers.h"
#include "text/number.h"
#include "trace/trace.h"

namespace {

constexpr size_t kMaxFileName = 64;
constexpr int kMaxFileChars = 2048;
constexpr int kChunk = 1024;
constexpr int kConfigElements = 6;  // the root and five children
constexpr size_t kMaxValue = 64;

// Lets FilePtr close the file on every way out of its scope; the result of the close is dropped.
struct FileCloser {
    void operator()(FILE *file) const { wZEBCloseFile(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Exact comparison of a record's fixed text field with a name; the field
// need not be terminated.
bool fieldIs(const char *field, size_t fieldSize, const char *name) {
    // Comparing the lengths first keeps a longer name such as "ports" from matching "port".
    size_t n = zebStrnlen(field, fieldSize);
    return n == std::strlen(name) && std::memcmp(field, name, n) == 0;
}

}  // namespace

void wZEBFillDefaultConfiguration(LibraryConfig *config) {
    wZEBTrace("wZEBFillDefaultConfiguration()");
    if (config == nullptr) return;
    config->protocol = 1;
    config->port = ZEB_DEFAULT_PORT;
    config->timeoutMinutes = 2;
    config->traceLevel = 0;
}

// Expects the root at elements[0] and its children after it. The target is cleared before anything
// is checked, so a return of 0 can leave zeros in it. Settings that an accepted file omits stay 0
// and do not take the defaults.
int wZEBValidateAndFillConfiguration(const XmlElement *elements, int count,
                                     LibraryConfig *config) {
    wZEBTrace("wZEBValidateAndFillConfiguration()");
    char protocol[kMaxValue + 1] = {};
    char port[kMaxValue + 1] = {};
    char timeout[kMaxValue + 1] = {};
    char trace[kMaxValue + 1] = {};
    if (config == nullptr) return 0;
    *config = LibraryConfig{};
    if (elements == nullptr || count < 1) return 0;

    const XmlElement &root = elements[0];
    // The version must be the root's first attribute: slot 0 holds its name and slot 1 its value.
    if (!fieldIs(root.name, sizeof root.name, "configuration") ||
        !fieldIs(root.attributes[0], sizeof root.attributes[0], "version"))
        return 0;
    char version[kMaxValue + 1];
    zebCopyText(version, sizeof version, root.attributes[1], kMaxValue);
    int32_t versionNumber = 0;
    if (!zebReadInt32(version, sizeof version, kZebDigitsInt32, &versionNumber) ||
        versionNumber != 1)
        return 0;

    for (int i = 1; i < count; ++i) {
        const XmlElement &element = elements[i];
        // An empty name marks the end of the used entries, so count may be the capacity of a
        // zeroed list.
        if (element.name[0] == '\0') break;
        char *target = nullptr;
        if (fieldIs(element.name, sizeof element.name, "protocol"))
            target = protocol;
        else if (fieldIs(element.name, sizeof element.name, "port"))
            target = port;
        else if (fieldIs(element.name, sizeof element.name, "timeout"))
            target = timeout;
        else if (fieldIs(element.name, sizeof element.name, "trace"))
            target = trace;
        else
            return 0;
        // A repeated element writes to the same buffer again, so the last one counts. An unknown
        // name has already rejected the whole list.
        zebCopyText(target, kMaxValue + 1, element.text, kMaxValue);
        if (target == protocol) wZEBToUpper(protocol);
    }

    // The protocol text selects nothing: the transport is always TCP (1).
    config->protocol = 1;
    int32_t number = 0;
    if (zebReadInt32(port, sizeof port, kZebDigitsInt32, &number)) config->port = number;
    if (zebReadInt32(timeout, sizeof timeout, kZebDigitsInt32, &number))
        config->timeoutMinutes = number;
    // Only levels 1 and 2 are taken; a trace of 3, or a text that is no number, leaves the level
    // at 0 without rejecting the file.
    if (zebReadInt32(trace, sizeof trace, kZebDigitsInt32, &number) && (number == 1 || number == 2))
        config->traceLevel = number;
    return 1;
}

FILE *wZEBOpenFile(const char *name, const char *mode) {
    if (name == nullptr || mode == nullptr) return nullptr;
    // A file to read may lie in a folder other users write to: one that
    // another user controls counts as unreadable.
    if (std::strcmp(mode, "r") == 0) return zebOpenTrustedRead(name);
    return std::fopen(name, mode);
}

ResultCode wZEBCloseFile(FILE *file) {
    if (file == nullptr) return ZEB_INVALID_PARAMETER;
    return std::fclose(file) == 0 ? ZEB_SUCCESS : ZEB_FILE_CLOSE_ERROR;
}

ResultCode wZEBReadFile(FILE *file, char *buffer, int capacity, int *count) {
    // The outputs are cleared before the parameters are checked, so a refused call still leaves an
    // empty text and a zero count where it can.
    if (buffer != nullptr && capacity > 0) std::memset(buffer, 0, static_cast<size_t>(capacity));
    if (count != nullptr) *count = 0;
    if (file == nullptr || buffer == nullptr || capacity <= 0 || count == nullptr)
        return ZEB_INVALID_PARAMETER;
    ZebPtr<char> chunk(static_cast<char *>(zebMalloc(kChunk + 1)));
    if (!chunk) return ZEB_NO_MEMORY;

    // Keeps what fits before the last byte and reads the rest to the end.
    size_t kept = 0;
    const size_t room = static_cast<size_t>(capacity) - 1;
    for (;;) {
        size_t n = std::fread(chunk.get(), 1, kChunk, file);
        if (std::ferror(file)) return ZEB_FILE_READ_ERROR;
        // With capacity 2049 and a file of 2500 bytes, room is 2048: the reads give 1024, 1024 and
        // 452 bytes, of which 1024, 1024 and 0 are kept. The cut is not reported.
        size_t take = n < room - kept ? n : room - kept;
        if (take > 0) {
            std::memcpy(buffer + kept, chunk.get(), take);
            kept += take;
        }
        // A short read means the end here because ferror was ruled out above. A file of exactly
        // 1024 bytes takes a second read, which gives 0.
        if (n < static_cast<size_t>(kChunk)) break;  // end of file
    }
    buffer[kept] = '\0';
    *count = static_cast<int>(kept);
    return ZEB_SUCCESS;
}

// Replaces one character by one, so a length measured before the call still holds afterwards.
void wZEBBlankControlChars(char *text) {
    if (text == nullptr) return;
    for (char *p = text; *p != '\0'; ++p)
        if (*p == '\t' || *p == '\n' || *p == '\r') *p = ' ';
}

ResultCode wZEBReadConfigFile(const char *fileName, LibraryConfig *config) {
    // The name as given is traced; only its first 64 characters are used.
    wZEBTrace("wZEBReadConfigFile(%s)", fileName == nullptr ? "(null)" : fileName);
    if (config == nullptr) return ZEB_INVALID_PARAMETER;
    wZEBFillDefaultConfiguration(config);
    char name[kMaxFileName + 1];
    zebCopyText(name, sizeof name, fileName == nullptr ? ZEB_CONFIG_FILE : fileName,
                kMaxFileName);
    if (name[0] == '\0') return ZEB_SUCCESS;

    char text[kMaxFileChars + 1];
    int read = 0;
    {
        // The inner scope closes the file before the parsing starts.
        FilePtr file(wZEBOpenFile(name, "r"));
        if (!file) return ZEB_SUCCESS;
        // A read error leaves the defaults; running out of memory is
        // reported, so that a caller never goes on with settings it did
        // not mean.
        ResultCode rc = wZEBReadFile(file.get(), text, sizeof text, &read);
        if (rc != ZEB_SUCCESS) return rc == ZEB_NO_MEMORY ? ZEB_NO_MEMORY : ZEB_SUCCESS;
    }
    // A zero byte makes the file no text.
    if (std::strlen(text) != static_cast<size_t>(read)) return ZEB_SUCCESS;
    wZEBBlankControlChars(text);

    ZebPtr<XmlElement> elements = zebNewZeroed<XmlElement>(kConfigElements);
    if (!elements) return ZEB_NO_MEMORY;
    // Passes the capacity of the list in; after the parse it is used as the number of entries to
    // validate.
    int stored = kConfigElements;
    // Validation clears its target even for a list it rejects, so working directly on config would
    // lose the defaults set above.
    LibraryConfig fileConfig = {};
    ResultCode rc = wZEBXmlParse(text, read, elements.get(), &stored);
    if (rc == ZEB_NO_MEMORY) return ZEB_NO_MEMORY;
    if (rc == ZEB_SUCCESS &&
        wZEBValidateAndFillConfiguration(elements.get(), stored, &fileConfig) == 1)
        *config = fileConfig;
    return ZEB_SUCCESS;
}
