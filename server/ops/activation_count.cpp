// Activation count: the activations recorded for a code.
#include <algorithm>

#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

// Counts through the store; a failed parse or store call becomes a refusal under the same root
// element.
Answer handleActivationCount(ServerContext &ctx, const std::string &body) {
    static const char kRoot[] = "RespActivation";
    std::string code;
    if (int refusal = parseCodeRequest(body, "ReqActivation", &code)) return refuse(kRoot, refusal);
    int64_t count = 0;
    Status st = ctx.store->activationCount(code, &count);
    if (!st.ok()) return refuse(kRoot, refusalFor(st));
    // The count is capped to fit a signed 32-bit integer: 3000000000 would be answered as
    // 2147483647.
    Answer a;
    a.body = std::string("<") + kRoot + "><ErrorCode>0</ErrorCode><activationCount>" +
             std::to_string(std::min<int64_t>(count, INT32_MAX)) + "</activationCount></" + kRoot + ">";
    return a;
}

}  // namespace zebsrv
