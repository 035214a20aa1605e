// Lock selector: what the code's templates ask of the lock codes (see
// lock_rule.h for the rule).
#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

namespace {

// The count is decimal but Min is hexadecimal like the masks, so a Min of 10 is written 0xa. A
// side that no template locks is still written, with count 0 and 0x0 in all three attributes.
std::string side(const char *count, const char *element, const SideSelector &s) {
    return std::string("<") + count + ">" + std::to_string(s.count) + "</" + count + "><" + element +
           " Reqd=\"" + hexText(s.reqd) + "\" Float=\"" + hexText(s.floating) + "\" Min=\"" +
           hexText(s.min) + "\"/>";
}

}  // namespace

// Only reads the store and checks neither the activation window nor the activations left, so a
// client can learn what lock codes to collect before the window opens.
Answer handleLockSelector(ServerContext &ctx, const std::string &body) {
    static const char kRoot[] = "RespLockSel";
    std::string code;
    if (int refusal = parseCodeRequest(body, "ReqLockSel", &code)) return refuse(kRoot, refusal);
    AuthorizationRecord record;
    Status st = ctx.store->findAuthorization(code, &record);
    if (!st.ok()) return refuse(kRoot, refusalFor(st));
    const LockSelector s = selectorFor(record.templates);
    Answer a;
    a.body = std::string("<") + kRoot + "><ErrorCode>0</ErrorCode><NumSubnets>" +
             std::to_string(s.subnets) + "</NumSubnets>" + side("NumSrvLocks", "SrvLockSel", s.server) +
             side("NumClLocks", "ClientLockSel", s.client) + "</" + kRoot + ">";
    return a;
}

}  // namespace zebsrv
