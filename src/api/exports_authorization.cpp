// Exports of the licence attribute set and the authorization requests: each
// hands its arguments unchanged to its operation.
#include "dwipapi32w.h"
#include "ops/attributes.h"
#include "ops/authorization.h"

// Gives callers C-linkage entry points for building and reading a licence attribute set,
// requesting an authorization and listing authorizations. Control goes straight to the matching
// vZEB operation, and its ResultCode comes back untranslated. Nothing is checked, copied or kept
// on the way, so null pointers and odd lengths arrive at the operation as given. The two
// authorization calls take a SessionHandle; the attribute calls need none.
extern "C" ZEB_API ResultCode KVDOzebInitLicenseAttributes(LicenseAttributes *attributes) {
    return vZEBInitLicenseAttributes(attributes);
}

// The identifier travels by address, as in the getter, so the operation receives the caller's
// pointer and not a copy of the number.
extern "C" ZEB_API ResultCode KVDOzebSetLicenseAttribute(LicenseAttributes *attributes,
                                                         const int32_t *attributeId,
                                                         const LicenseAttributeValue *value) {
    return vZEBSetLicenseAttribute(attributes, attributeId, value);
}

extern "C" ZEB_API ResultCode KVDOzebGetLicenseAttribute(const LicenseAttributes *attributes,
                                                         const int32_t *attributeId,
                                                         LicenseAttributeValue *value) {
    return vZEBGetLicenseAttribute(attributes, attributeId, value);
}

// authCodeLength is a pointer, whereas groupSize, activationSize and commentLength are plain
// values; keep that difference, since callers compiled against this C signature depend on it.
extern "C" ZEB_API ResultCode KVDOzebRequestAuthorization(
    SessionHandle handle, int32_t reserved, const TemplateGroup *group, int32_t groupSize,
    const ActivationInfo *activation, int32_t activationSize, int32_t protectionType,
    const char *comment, int32_t commentLength, char *authCode, const int32_t *authCodeLength,
    const CustomerReference *customerReference) {
    return vZEBRequestAuthorization(handle, reserved, group, groupSize, activation,
                                    activationSize, protectionType, comment, commentLength,
                                    authCode, authCodeLength, customerReference);
}

// The reserved argument is passed on, neither dropped nor replaced by a constant.
extern "C" ZEB_API ResultCode KVDOzebGetAuthorizationList(SessionHandle handle,
                                                          const char *customerReference,
                                                          int32_t referenceLength,
                                                          AuthorizationList *list,
                                                          int32_t authorizationIndex,
                                                          int32_t *count, int32_t reserved) {
    return vZEBGetAuthorizationList(handle, customerReference, referenceLength, list,
                                    authorizationIndex, count, reserved);
}
