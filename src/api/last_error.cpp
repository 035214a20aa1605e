// KVDOzebGetLastErrorMessage: the session's last error text for the caller.
#include <cstring>

#include "core/errors.h"
#include "core/session_table.h"
#include "dwipapi32w.h"
#include "platform/strings.h"

namespace {
constexpr int32_t kMaxLength = 512;
}

extern "C" ZEB_API ResultCode KVDOzebGetLastErrorMessage(SessionHandle handle, char *buffer,
                                                         int32_t length, int32_t reserved) {
    (void)reserved;
    // A length of 513 or more is refused, not clamped. For a listed session the refusal then
    // becomes its last error text, replacing the one the caller wanted to read.
    if (buffer == nullptr || length <= 0 || length > kMaxLength)
        return wZEBRecordError(handle, ZEB_INVALID_PARAMETER);
    std::memset(buffer, 0, static_cast<size_t>(length));

    SessionRecord *record = nullptr;
    ResultCode rc = wZEBGetSessionInfoFromTable(handle, &record);
    if (rc != ZEB_SUCCESS) return wZEBRecordError(handle, rc);

    // At most length - 1 characters: the zeros above terminate the text.
    size_t available = zebStrnlen(record->lastErrorText, sizeof record->lastErrorText - 1);
    // With length 10 at most 9 characters are copied, and with length 1 none, which leaves an
    // empty text. A text cut this way still returns ZEB_SUCCESS.
    size_t n = available < static_cast<size_t>(length - 1) ? available : static_cast<size_t>(length - 1);
    if (n > 0) std::memcpy(buffer, record->lastErrorText, n);
    return ZEB_SUCCESS;
}
