// Exports of licence generation and the three queries: each hands its
// arguments unchanged to its operation.
#include "dwipapi32w.h"
#include "ops/license_generation.h"
#include "ops/queries.h"

// Gives callers C-linkage entry points for generating licences and for asking about licence
// counts, the lock selector and the activation count. Each takes a SessionHandle and passes it
// with the other arguments to a vZEB operation, whose ResultCode is returned as it is. Results
// travel through the caller's own pointers, and no state is held here between calls. Unlike
// opening a session, none of these calls initialises the library.
extern "C" ZEB_API ResultCode KVDOzebRequestLicenseGeneration(
    SessionHandle handle, const char *authCode, int32_t authCodeLength, int32_t reserved,
    const void *lockInfo, int32_t lockInfoSize, const char *comment, int32_t commentLength,
    GeneratedLicense *licenses, int32_t *count, const CustomerReference *customerReference) {
    return vZEBRequestLicenseGeneration(handle, authCode, authCodeLength, reserved, lockInfo,
                                        lockInfoSize, comment, commentLength, licenses, count,
                                        customerReference);
}

// Two separate pointers carry the counts, totalCount before groupCount. Both are int32_t, so
// swapping them in the call would still compile.
extern "C" ZEB_API ResultCode KVDOzebGetLicenseCount(SessionHandle handle, const char *groupName,
                                                     int32_t groupNameLength,
                                                     int32_t *totalCount, int32_t *groupCount,
                                                     int32_t reserved) {
    return vZEBGetLicenseCount(handle, groupName, groupNameLength, totalCount, groupCount,
                               reserved);
}

// The size goes by address here, while lockInfoSize in the generation call goes by value. Both
// reserved arguments are forwarded in their own positions.
extern "C" ZEB_API ResultCode KVDOzebRequestLockSelector(SessionHandle handle,
                                                         const char *authCode,
                                                         int32_t authCodeLength,
                                                         int32_t reserved,
                                                         LockSelectorInfo *info,
                                                         const int32_t *infoSize,
                                                         int32_t reserved2) {
    return vZEBRequestLockSelector(handle, authCode, authCodeLength, reserved, info, infoSize,
                                   reserved2);
}

// The operation's name is shorter than the export's: vZEBRequestActivation, without Count, so a
// search for the export's suffix will not find it.
extern "C" ZEB_API ResultCode KVDOzebRequestActivationCount(SessionHandle handle,
                                                            const char *authCode,
                                                            int32_t authCodeLength,
                                                            int32_t *activationCount,
                                                            int32_t reserved) {
    return vZEBRequestActivation(handle, authCode, authCodeLength, activationCount, reserved);
}
