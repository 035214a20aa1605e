// One connection's session, without the socket: whole request messages in,
// what to send and whether to go on out. The connection layer frames the
// byte stream (takeMessage) and carries the outcome out.
//
// A session answers nothing before a successful opening except the opening;
// a request that is not of the envelope's shape, whose Check does not match
// its Data, whose SeqNum is not the next one or whose SessionId is not the
// session's closes the connection without an answer, and nothing is stored.
#pragma once

#include <string>

#include "ops/ops.h"

namespace zebsrv {

// --fault MODE[:OPCODE]: misbehave on purpose, for client tests, on every
// request or only on requests of that OpCode.
struct FaultPlan {
    enum Mode { None, Silent, Close, Pieces, BadDigest, WrongSeq, OldVersion } mode = None;
    int opCode = -1;  // -1: every request
    bool appliesTo(int op) const { return mode != None && (opCode < 0 || opCode == op); }
};
// "silent", "close", "pieces", "bad-digest", "wrong-seq", "old-version",
// each optionally followed by ":OPCODE". False for anything else.
bool parseFault(const std::string &text, FaultPlan *out);

struct Outcome {
    enum Action {
        Send,       // send bytes, go on reading
        SendClose,  // send bytes, then close (a refused opening)
        Pieces,     // send bytes in pieces with short pauses, go on reading
        Nothing,    // send nothing, go on reading (the silent fault)
        Close,      // send nothing, close the connection
    } action = Close;
    std::string bytes;
    // For the log line.
    std::string operation;
    int result = 0;         // the answer's error code
    std::string note;       // why a connection is closed, for the log
};

class Session {
public:
    Session(ServerContext &ctx, const FaultPlan &fault) : ctx_(ctx), fault_(fault) {}
    Outcome handle(const std::string &message);
    // "-" until opened.
    const std::string &id() const { return logId_; }
    const std::string &user() const { return user_; }
    bool open() const { return open_; }

private:
    Outcome answer(int requestOp, int seq, const std::string &data, const std::string &key,
                   const std::string &sessionId, Outcome::Action action);
    ServerContext &ctx_;
    FaultPlan fault_;
    bool open_ = false;
    int seq_ = 0;
    std::string key_, sessionId_, user_, logId_ = "-";
};

}  // namespace zebsrv
