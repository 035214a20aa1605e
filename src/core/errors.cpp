// Message texts of the result codes, and the recording of failures against
// a session: the one place that writes a session's last error text.
#include "core/errors.h"

#include <cstring>

#include "core/session_table.h"
#include "platform/strings.h"
#include "trace/trace.h"

namespace {

constexpr const char *kUnknown = "Unknown error.";
constexpr int kTextSize = 513;  // the last error text with its terminator

// The text of a named code; no default, so a code added to the enum without
// a text here is flagged by -Wswitch.
const char *messageOf(ZebResultCode code) {
    switch (code) {
    case ZEB_SUCCESS:
        return kUnknown;  // not an error
    case ZEB_INVALID_HANDLE:
        return "Invalid handle.";
    case ZEB_INVALID_AUTH_ID:
        return "Invalid authentication id.";
    case ZEB_NO_MEMORY:
        return "Insufficient resources available, possibly out of memory.";
    case ZEB_RESOURCE_BUSY:
        return "Resources are not available, possibly busy with other tasks.";
    case ZEB_FILE_NOT_FOUND:
        return "File not found.\n";
    case ZEB_FILE_READ_ERROR:
        return "Failure occurred while reading the file.";
    case ZEB_FILE_CLOSE_ERROR:
        return "Failure occurred while closing the file.";
    case ZEB_INVALID_XML:
        return "Invalid xml format.";
    case ZEB_BUFFER_TOO_SMALL:
        return "Insufficient buffer size.";
    case ZEB_INVALID_TEMPLATE_FIELD:
        return "Invalid template field.";
    case ZEB_WRONG_DATA_TYPE:
        return "Wrong data type.";
    case ZEB_INVALID_DATE:
        return "Invalid date.";
    case ZEB_INVALID_LOCAL_LOCK_CRIT:
        return "Invalid local request locking criteria format.";
    case ZEB_INVALID_INDEX:
        return "Invalid index value.";
    case ZEB_INVALID_SERVER_DATA:
        return "Invalid data is received from server.";
    case ZEB_UNKNOWN_HOST:
        return "Unknown host.";
    case ZEB_SOCKET_ERROR:
        return "Socket error.";
    case ZEB_UNDEFINED_PROTOCOL:
        return "Undefined protocol";
    case ZEB_NO_SERVER:
        return "Unable to contact the server. Probably server is not running.";
    case ZEB_SEND_ERROR:
    case ZEB_STREAM_SEND_ERROR:
        return "Failure occurred while sending data to server.";
    case ZEB_READ_SIZE_ERROR:
        return "Wrong read data size.";
    case ZEB_SELECT_ERROR:
        return "Select failed.";
    case ZEB_INIT_FAILED:
        return "Library initialization failed.";
    case ZEB_CLEANUP_FAILED:
        return "Library cleanup failed.";
    case ZEB_INVALID_PARAMETER:
        return "Invalid parameter(s).";
    case ZEB_INVALID_ACTIVATION_START:
        return "Invalid activation start date.";
    case ZEB_INVALID_ACTIVATION_DURATION:
        return "Invalid activation duration.";
    case ZEB_INVALID_ACTIVATION_COUNT:
        return "Invalid activation count.";
    case ZEB_FAILED:
        return "Failed.";
    case ZEB_INTERNAL_ERROR:
        return "Internal error.";
    case ZEB_NOT_INITIALIZED:
        return "Library is not initialized.";
    case ZEB_SERVER_TIMEOUT:
        return "Server has not responded for quite sometime. You may need to \n"
               "adjust timeout value according to network speed.";
    case ZEB_LANGUAGE_NOT_SUPPORTED:
        return "Language specified is not supported";
    case ZEB_VERSION_MISMATCH:
        return kUnknown;  // no text of its own
    }
    return kUnknown;
}

}  // namespace

int wZEBGetErrorMessage(ResultCode code, char *buffer, int length) {
    if (buffer == nullptr || length < 1) return 0;
    // Only values of the enum are cast to it; server codes are unknown here.
    const char *text = kUnknown;
    if (code == ZEB_SUCCESS || (code >= ZEB_INVALID_HANDLE && code <= ZEB_VERSION_MISMATCH))
        text = messageOf(static_cast<ZebResultCode>(code));
    std::memset(buffer, 0, static_cast<size_t>(length));
    zebCopyText(buffer, static_cast<size_t>(length), text);
    return 1;
}

ResultCode wZEBTraceError(ResultCode code) {
    char text[kTextSize] = {};
    wZEBGetErrorMessage(code, text, sizeof text);
    wZEBTrace("%s", text);
    return code;
}

ResultCode wZEBRecordError(SessionHandle handle, ResultCode code) {
    char text[kTextSize] = {};
    wZEBGetErrorMessage(code, text, sizeof text);
    wZEBTrace("%s", text);
    // The lookup releases the table's lock before the text is written; the
    // record belongs to the session (one thread per session).
    SessionRecord *record = nullptr;
    if (wZEBGetSessionInfoFromTable(handle, &record) == ZEB_SUCCESS && record != nullptr)
        zebCopyText(record->lastErrorText, sizeof record->lastErrorText, text,
                    sizeof record->lastErrorText - 1);
    return code;
}
