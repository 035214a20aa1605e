// The choice of handler by OpCode, and the parser of the two queries that
// name one authorization code.
#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

// A code outside the switch still gets a text of its own: an unlisted 77 would become op77.
std::string operationName(int opCode) {
    switch (opCode) {
    case kOpOpenSession: return "open";
    case kOpCloseSession: return "close";
    case kOpAuthCode: return "auth-code";
    case kOpLockSelector: return "lock-selector";
    case kOpLicenceGeneration: return "licence-generation";
    case kOpLicenceCount: return "licence-count";
    case kOpActivationCount: return "activation-count";
    case kOpAuthCodeList: return "auth-code-list";
    default: return "op" + std::to_string(opCode);
    }
}

// Opening and closing a session are named above but have no case here, so either code reaching
// this switch is refused as unknown. A new operation needs a case here as well as a name.
Answer handleRequest(ServerContext &ctx, int opCode, const std::string &body) {
    switch (opCode) {
    case kOpAuthCode: return handleAuthCode(ctx, body);
    case kOpLockSelector: return handleLockSelector(ctx, body);
    case kOpLicenceGeneration: return handleLicenceGeneration(ctx, body);
    case kOpLicenceCount: return handleLicenceCount(ctx, body);
    case kOpActivationCount: return handleActivationCount(ctx, body);
    case kOpAuthCodeList: return handleAuthCodeList(ctx, body);
    default: return refuse("OtherError", kUnknownOperation);
    }
}

// Exactly one child, which must decode as AuthCode, rules out extra elements as well as a missing
// code. The caller may read code only when the result is 0.
int parseCodeRequest(const std::string &body, const char *rootName, std::string *code) {
    XmlNode root;
    if (!parseXml(body, &root) || root.name != rootName || root.children.size() != 1 ||
        !decodedChild(root, "AuthCode", code))
        return kMalformedRequest;
    return 0;
}

}  // namespace zebsrv
