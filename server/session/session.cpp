/*
 * Turns each whole request message into an Outcome: the bytes to send and what becomes of the
 * connection. handle checks the message against the session state, hands its data to an operation
 * handler, and has answer wrap the resulting body in an envelope and apply the fault plan. Until
 * an opening is accepted, the key and session id are empty; from then on they are used to check
 * requests and form answers.
 */
#include "session/session.h"

#include "lib/envelope.h"

namespace zebsrv {

// Writes out only on success. For example, "wrong-seq:4" gives WrongSeq for OpCode 4, while plain
// "wrong-seq" leaves opCode at -1.
bool parseFault(const std::string &text, FaultPlan *out) {
    static const std::pair<const char *, FaultPlan::Mode> modes[] = {
        {"silent", FaultPlan::Silent},        {"close", FaultPlan::Close},
        {"pieces", FaultPlan::Pieces},        {"bad-digest", FaultPlan::BadDigest},
        {"wrong-seq", FaultPlan::WrongSeq},   {"old-version", FaultPlan::OldVersion},
    };
    const size_t colon = text.find(':');
    // Without a colon, find returns npos and substr takes the whole text.
    const std::string mode = text.substr(0, colon);
    FaultPlan plan;
    for (const auto &[name, m] : modes)
        if (mode == name) plan.mode = m;
    if (plan.mode == FaultPlan::None) return false;
    if (colon != std::string::npos) {
        int64_t op = 0;
        if (!decimal(text.substr(colon + 1), 0, 1000, &op)) return false;
        plan.opCode = static_cast<int>(op);
    }
    *out = plan;
    return true;
}

Outcome Session::answer(int requestOp, uint32_t seq, const std::string &data, const std::string &key,
                        const std::string &sessionId, Outcome::Action action) {
    Outcome o;
    o.action = action;
    const bool fault = fault_.appliesTo(requestOp);
    const char *version = fault && fault_.mode == FaultPlan::OldVersion ? "3.1.0.9" : kServerVersion;
    // Only the answer's number is shifted; seq_ is untouched, so the session still expects the
    // client's true next number.
    const uint32_t answerSeq = fault && fault_.mode == FaultPlan::WrongSeq ? seq + 1 : seq;
    // Widened before adding one, so that the largest int cannot overflow.
    o.bytes = formAnswer(int64_t{requestOp} + 1, version, sessionId, answerSeq, data, key,
                         fault && fault_.mode == FaultPlan::BadDigest);
    if (o.bytes.size() > kMaxMessage) {
        // Never reached by the operations' bounded answers; never sent cut.
        Answer refusal = refuse("OtherError", kInternalError);
        o.bytes = formAnswer(int64_t{requestOp} + 1, version, sessionId, answerSeq, refusal.body, key);
    }
    // The operation has already run here, so a request left unanswered by a fault may still have
    // changed the store.
    if (fault) {
        switch (fault_.mode) {
        case FaultPlan::Silent: o.action = Outcome::Nothing; o.bytes.clear(); o.note = "fault: silent"; break;
        case FaultPlan::Close: o.action = Outcome::Close; o.bytes.clear(); o.note = "fault: close"; break;
        // A refused opening keeps SendClose, since Pieces would go on reading.
        case FaultPlan::Pieces: if (o.action == Outcome::Send) o.action = Outcome::Pieces; break;
        default: break;
        }
    }
    return o;
}

Outcome Session::handle(const std::string &message) {
    auto closing = [](const char *why) {
        Outcome o;
        o.action = Outcome::Close;
        o.note = why;
        return o;
    };
    RequestMessage request;
    const Opened opened = openRequest(message, open_ ? key_ : std::string(), &request);
    if (opened == Opened::BadDigest) return closing("closed: digest does not match");
    if (opened != Opened::Ok) return closing("closed: malformed message");

    if (!open_) {
        if (request.opCode != kOpOpenSession) return closing("closed: request before opening");
        if (request.seqNum != 0) return closing("closed: wrong SeqNum");
        std::string salt2, sessionId;
        // Drawn before the handler runs, so a failure here cannot count as a failed proof.
        if (!ctx_.ids->salt(&salt2) || !ctx_.ids->sessionId(&sessionId))
            return closing("closed: no random bytes");
        OpenResult r = handleOpenSession(ctx_, request.data, salt2);
        user_ = r.userId;
        // key_ is not set yet: even an accepted opening is answered with an empty key.
        Outcome o = answer(request.opCode, request.seqNum, r.answer.body, std::string(),
                           r.accepted ? sessionId : std::string(),
                           r.accepted ? Outcome::Send : Outcome::SendClose);
        o.operation = operationName(request.opCode);
        o.result = r.answer.errorCode;
        if (!r.answer.note.empty()) o.note = r.answer.note;
        if (r.accepted) {
            open_ = true;
            key_ = r.key;
            sessionId_ = sessionId;
            logId_ = sessionId;
        }
        return o;
    }

    // The opening used 0, so the first request must carry 1 and the next 2; repeating 1 closes the
    // connection.
    if (request.seqNum != seq_ + 1u) return closing("closed: wrong SeqNum");
    if (request.sessionId != sessionId_) return closing("closed: wrong SessionId");
    if (request.opCode == kOpOpenSession) return closing("closed: second opening");
    // Advanced before the operation runs, so a refused request uses up its number too.
    seq_ = request.seqNum;
    if (request.opCode == kOpCloseSession) {
        Outcome o;
        o.action = Outcome::Close;
        o.operation = operationName(request.opCode);
        return o;
    }
    Answer a = handleRequest(ctx_, request.opCode, request.data);
    Outcome o = answer(request.opCode, request.seqNum, a.body, key_, sessionId_, Outcome::Send);
    o.operation = operationName(request.opCode);
    o.result = a.errorCode;
    // The handler's note replaces one left by a fault.
    if (!a.note.empty()) o.note = a.note;
    return o;
}

}  // namespace zebsrv
