// One connection's session logic without a socket: framing, the opening,
// answers in the request's shape, and every violation that closes the
// connection without an answer and without storing anything.
#include "session/session.h"

#include <random>

#include "server/raw_client.h"
#include "server/server_fixture.h"

using namespace zebsrv;

namespace {

const std::string kAuthBody =
    "<ReqAuthCode><TmplGroup name=\"" + base64Encode("G") + "\"><Tmpl name=\"" + base64Encode("T") +
    "\"></Tmpl></TmplGroup><Activation StartDate=\"" + base64Encode("6/1/2030") + "\" Duration=\"" +
    base64Encode("30") + "\" Count=\"" + base64Encode("1") + "\"></Activation><LogComment></LogComment>"
    "<ProtectionType>" + base64Encode("0") + "</ProtectionType><CusRef>" + base64Encode("cust") +
    "</CusRef></ReqAuthCode>";

class SessionLogic : public ServerFixture {
protected:
    // Opens a session; the key and session identifier for later requests.
    void openSession(Session &s) {
        Outcome o = s.handle(rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), ""));
        ASSERT_EQ(o.action, Outcome::Send);
        rawclient::Reply r = rawclient::reply(o.bytes, "");
        ASSERT_TRUE(r.ok && r.checkOk);
        key_ = rawclient::key("alice", "s3cret!", r.data);
        id_ = r.sessionId;
    }

    int64_t storedAuthorizations() {
        std::vector<std::string> codes;
        int64_t total = -1;
        EXPECT_TRUE(store_->listAuthorizations("cust", 0, 20, &codes, &total).ok());
        return total;
    }

    std::string key_, id_;
};

TEST_F(SessionLogic, AnswersInTheRequestsShapeAndCloseEndsWithoutAnAnswer) {
    Session s(ctx_, FaultPlan{});
    Outcome o = s.handle(rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), ""));
    ASSERT_EQ(o.action, Outcome::Send);
    rawclient::Reply r = rawclient::reply(o.bytes, "");
    EXPECT_EQ(r.opCode, 1);
    EXPECT_EQ(r.seq, 0);
    EXPECT_EQ(r.serverVer, "3.1.1.0");
    EXPECT_EQ(r.sessionId.size(), 32u);
    EXPECT_TRUE(r.checkOk);
    EXPECT_EQ(rawclient::between(r.data, "<ErrorCode>", "</ErrorCode>"), "0");
    EXPECT_LE(rawclient::between(r.data, "<Salt2>", "</Salt2>").size(), 29u);
    EXPECT_LE(rawclient::between(r.data, "<Hash>", "</Hash>").size(), 29u);
    const std::string key = rawclient::key("alice", "s3cret!", r.data);

    o = s.handle(rawclient::request(10, r.sessionId, 1, "<ReqLicCount><TGroup>" + base64Encode("G") +
                                                            "</TGroup></ReqLicCount>", key));
    ASSERT_EQ(o.action, Outcome::Send);
    EXPECT_EQ(o.operation, "licence-count");
    rawclient::Reply q = rawclient::reply(o.bytes, key);
    ASSERT_TRUE(q.ok);
    EXPECT_TRUE(q.checkOk);
    EXPECT_EQ(q.opCode, 11);
    EXPECT_EQ(q.seq, 1);
    EXPECT_EQ(q.sessionId, r.sessionId);
    EXPECT_EQ(q.data, "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>0</TotalCount><GroupCount>0"
                      "</GroupCount></RespLicCount>");

    o = s.handle(rawclient::request(2, r.sessionId, 2, "", key));
    EXPECT_EQ(o.action, Outcome::Close);
    EXPECT_TRUE(o.bytes.empty());
    EXPECT_EQ(o.operation, "close");
}

// An OpCode of no operation, whatever its value, is refused in the
// request's shape, with the OpCode one above it.
TEST_F(SessionLogic, AnUnknownOpCodeIsRefusedInTheRequestsShape) {
    Session s(ctx_, FaultPlan{});
    openSession(s);
    uint32_t seq = 0;
    for (int op : {3, 99, -1, 2147483647}) {
        SCOPED_TRACE(op);
        Outcome o = s.handle(rawclient::request(op, id_, ++seq, "<Anything/>", key_));
        ASSERT_EQ(o.action, Outcome::Send);
        EXPECT_EQ(o.result, kUnknownOperation);
        EXPECT_EQ(rawclient::between(o.bytes, "<OpCode>", "</OpCode>"), std::to_string(int64_t{op} + 1));
        rawclient::Reply r = rawclient::reply(o.bytes, key_);
        ASSERT_TRUE(r.ok && r.checkOk);
        EXPECT_EQ(r.seq, static_cast<int>(seq));
        EXPECT_EQ(rawclient::between(r.data, "<ErrorCode>", "</ErrorCode>"), std::to_string(kUnknownOperation));
        EXPECT_EQ(r.data.rfind("<OtherError>", 0), 0u) << r.data;
    }
}

TEST_F(SessionLogic, ARefusedOpeningIsAnsweredAndCloses) {
    Session s(ctx_, FaultPlan{});
    Outcome o = s.handle(rawclient::request(0, "", 0, rawclient::openBody("alice", "wrong"), ""));
    EXPECT_EQ(o.action, Outcome::SendClose);
    EXPECT_EQ(o.result, kAuthenticationFailed);
    rawclient::Reply r = rawclient::reply(o.bytes, "");
    EXPECT_EQ(r.sessionId, "") << "no session is issued";
    EXPECT_EQ(r.data, "<RespOpenSession><ErrorCode>20001</ErrorCode><ErrMsg>" +
                          base64Encode("Authentication failed.") + "</ErrMsg></RespOpenSession>");
    EXPECT_FALSE(s.open());
}

TEST_F(SessionLogic, EveryViolationClosesWithoutAnswerAndStoresNothing) {
    struct Case {
        const char *what;
        bool openFirst;
        // Builds the offending message from the session's key and id.
        std::function<std::string(const std::string &key, const std::string &id)> message;
    };
    const std::vector<Case> cases = {
        {"request before opening", false,
         [](const std::string &, const std::string &) { return rawclient::request(4, "", 0, kAuthBody, std::string(16, 'k')); }},
        {"opening with SeqNum 1", false,
         [](const std::string &, const std::string &) {
             return rawclient::request(0, "", 1, rawclient::openBody("alice", "s3cret!"), "");
         }},
        {"wrong SeqNum", true,
         [](const std::string &key, const std::string &id) { return rawclient::request(4, id, 2, kAuthBody, key); }},
        {"repeated SeqNum", true,
         [](const std::string &key, const std::string &id) { return rawclient::request(4, id, 0, kAuthBody, key); }},
        {"wrong digest", true,
         [](const std::string &key, const std::string &id) {
             return rawclient::request(4, id, 1, kAuthBody, key, digestText("other"));
         }},
        {"wrong SessionId", true,
         [](const std::string &key, const std::string &) { return rawclient::request(4, "x", 1, kAuthBody, key); }},
        {"another key", true,
         [](const std::string &, const std::string &id) {
             return rawclient::request(4, id, 1, kAuthBody, std::string(16, 'z'));
         }},
        {"body not base64", true,
         [](const std::string &, const std::string &id) {
             return rawclient::request(0, id, 1, "", "").replace(0, 0, "").replace(
                 rawclient::request(0, id, 1, "", "").find("<Body>") + 6, 0, "@@@@");
         }},
        {"second opening", true,
         [](const std::string &, const std::string &id) {
             return rawclient::request(0, id, 1, rawclient::openBody("alice", "s3cret!"), "");
         }},
        {"header without Lang", true,
         [](const std::string &key, const std::string &id) {
             std::string m = rawclient::request(4, id, 1, kAuthBody, key);
             return m.erase(m.find("<Lang>"), std::string("<Lang>en-US</Lang>").size());
         }},
        {"not a message", false, [](const std::string &, const std::string &) { return std::string("</Message>"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Session s(ctx_, FaultPlan{});
        if (c.openFirst) openSession(s);
        Outcome o = s.handle(c.message(key_, id_));
        EXPECT_EQ(o.action, Outcome::Close);
        EXPECT_TRUE(o.bytes.empty());
        EXPECT_FALSE(o.note.empty());
        EXPECT_EQ(storedAuthorizations(), 0);
    }
    // The same request, correct, is stored.
    Session s(ctx_, FaultPlan{});
    openSession(s);
    Outcome o = s.handle(rawclient::request(4, id_, 1, kAuthBody, key_));
    ASSERT_EQ(o.action, Outcome::Send);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(storedAuthorizations(), 1);
}

TEST_F(SessionLogic, FaultsChangeTheAnswerAsAsked) {
    const std::string count = "<ReqLicCount><TGroup>" + base64Encode("G") + "</TGroup></ReqLicCount>";
    struct Case {
        const char *fault;
        Outcome::Action action;
    } cases[] = {{"silent:10", Outcome::Nothing}, {"close:10", Outcome::Close}, {"pieces:10", Outcome::Pieces},
                 {"bad-digest:10", Outcome::Send}, {"wrong-seq:10", Outcome::Send}, {"old-version:10", Outcome::Send}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        FaultPlan plan;
        ASSERT_TRUE(parseFault(c.fault, &plan));
        Session s(ctx_, plan);
        openSession(s);  // the fault is for OpCode 10 only
        Outcome o = s.handle(rawclient::request(10, id_, 1, count, key_));
        EXPECT_EQ(o.action, c.action);
        if (c.action != Outcome::Send && c.action != Outcome::Pieces) {
            EXPECT_TRUE(o.bytes.empty());
            continue;
        }
        rawclient::Reply r = rawclient::reply(o.bytes, key_);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.checkOk, plan.mode != FaultPlan::BadDigest);
        EXPECT_EQ(r.seq, plan.mode == FaultPlan::WrongSeq ? 2 : 1);
        EXPECT_EQ(r.serverVer, plan.mode == FaultPlan::OldVersion ? "3.1.0.9" : "3.1.1.0");
    }
    FaultPlan plan;
    for (const char *bad : {"", "slow", "silent:", "silent:x", "silent:-1", "close:10:2"})
        EXPECT_FALSE(parseFault(bad, &plan)) << bad;
}

// The client counts its requests as an unsigned 32-bit number that wraps;
// the whole range is read, nothing beyond it, and no sign.
TEST(Framing, SequenceNumbersAreUnsigned32BitCounts) {
    const struct { int64_t seq; bool ok; } cases[] = {
        {0, true}, {2147483647, true}, {2147483648, true}, {4294967295, true},
        {4294967296, false}, {-1, false}};
    for (const auto &c : cases) {
        RequestMessage opened;
        const Opened got = openRequest(rawclient::request(0, "", c.seq, "<ReqOpenSession/>", ""), "", &opened);
        if (c.ok) {
            EXPECT_EQ(got, Opened::Ok) << c.seq;
            EXPECT_EQ(opened.seqNum, static_cast<uint32_t>(c.seq));
        } else {
            EXPECT_EQ(got, Opened::Malformed) << c.seq;
        }
    }
}

TEST(Framing, TakesWholeMessagesWithinTheBound) {
    std::string pending = "<Message>a</Message><Message>b</Mess", message;
    EXPECT_EQ(takeMessage(&pending, &message), Frame::Message);
    EXPECT_EQ(message, "<Message>a</Message>");
    EXPECT_EQ(takeMessage(&pending, &message), Frame::NeedMore);
    pending += "age>";
    EXPECT_EQ(takeMessage(&pending, &message), Frame::Message);
    EXPECT_EQ(message, "<Message>b</Message>");
    EXPECT_TRUE(pending.empty());

    // A message of exactly 15360 characters is whole; one more is too long.
    std::string exact = std::string(kMaxMessage - 10, 'x') + "</Message>";
    pending = exact;
    EXPECT_EQ(takeMessage(&pending, &message), Frame::Message);
    pending = "y" + exact;
    EXPECT_EQ(takeMessage(&pending, &message), Frame::TooLong);
    pending = std::string(kMaxMessage, 'x');
    EXPECT_EQ(takeMessage(&pending, &message), Frame::TooLong);
    pending = std::string(kMaxMessage - 1, 'x');
    EXPECT_EQ(takeMessage(&pending, &message), Frame::NeedMore);
}

}  // namespace

namespace {

// Mutated messages, opening and after it: whatever they hold, the session
// answers or closes, never crashes, and answers a changed message of an open
// session only when its envelope still opens under the session's key.
TEST_F(SessionLogic, MutatedMessagesNeverCrashAndAreAnsweredOnlyWhenTheyOpen) {
    std::mt19937 random(20300615);
    const std::string open = rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), "");
    int answered = 0;
    for (int round = 0; round < 1500; ++round) {
        Session s(ctx_, FaultPlan{});
        std::string message;
        const bool afterOpening = round % 2 == 1;
        if (afterOpening) {
            openSession(s);
            message = rawclient::request(4, id_, 1, kAuthBody, key_);
        } else {
            message = open;
        }
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes && !message.empty(); ++c) {
            const size_t at = random() % message.size();
            switch (random() % 3) {
            case 0: message[at] = static_cast<char>(random() % 256); break;
            case 1: message.erase(at, 1 + random() % 8); break;
            default: message.insert(at, 1 + random() % 3, static_cast<char>(random() % 256)); break;
            }
        }
        Outcome o = s.handle(message);
        if (o.action == Outcome::Send || o.action == Outcome::SendClose) {
            ++answered;
            RequestMessage opened;
            EXPECT_EQ(openRequest(message, afterOpening ? key_ : std::string(), &opened), Opened::Ok);
            EXPECT_LE(o.bytes.size(), kMaxMessage);
        }
    }
    RecordProperty("answered", answered);
    EXPECT_GT(answered, 0) << "some changes (in base64 padding, in ignored header text) still open";
}

}  // namespace
