// Opening a session: who the client says it is, and the proof that it knows
// the user's password. Five failed proofs for one name within five minutes
// lock the name for five minutes, in the store, so every instance sees it.
#include "lib/handshake.h"
#include "ops/ops.h"

namespace zebsrv {

OpenResult handleOpenSession(ServerContext &ctx, const std::string &body, const std::string &salt2) {
    OpenResult result;
    auto refuseWith = [&result](int code) {
        result.answer.errorCode = code;
        result.answer.body = formOpenSessionRefusal(code, refusalMessage(code));
        return result;
    };
    OpenSessionRequest request;
    if (!parseOpenSessionRequest(body, &request)) return refuseWith(kMalformedRequest);
    result.userId = request.userId;
    Store &store = *ctx.store;
    const int64_t now = ctx.clock.nowSeconds();

    int64_t lockedUntil = 0;
    Status st = store.lockedUntil(request.userId, now, &lockedUntil);
    if (!st.ok()) return refuseWith(refusalFor(st));
    if (lockedUntil != 0) return refuseWith(kUserLockedOut);

    UserRecord user;
    st = store.findUser(request.userId, &user);
    if (!st.ok() && st.code != StoreCode::NotFound) return refuseWith(refusalFor(st));
    const bool known = st.ok();
    // The proof is checked (in constant time) whether or not the user is
    // known, so that an unknown name and a wrong password look alike.
    const std::string p = known ? user.p : passwordDigest("\x01unknown user");
    const bool proofOk = checkProof(request.userId, p, request.salt1, request.proof);
    if (!known || !proofOk || request.authnType != user.authnType) {
        int64_t until = 0;
        st = store.recordFailedProof(request.userId, now, ctx.lockout, &until);
        if (!st.ok()) return refuseWith(refusalFor(st));
        return refuseWith(until != 0 ? kUserLockedOut : kAuthenticationFailed);
    }
    st = store.recordGoodProof(request.userId);
    if (!st.ok()) return refuseWith(refusalFor(st));
    result.accepted = true;
    result.key = sessionKey(request.userId, p, request.salt1, salt2);
    result.answer.body = formOpenSessionResponse(salt2, serverProof(request.userId, p, request.salt1, salt2));
    return result;
}

}  // namespace zebsrv
