// Fuzz entries of the reference server: the opening request (framing, the
// envelope's opening, the ReqOpenSession parser and the whole opening
// against a store), and the handling of every request after the handshake
// (the envelope check on the server's side, the dispatch, each request body
// parser and its handler). Run as libFuzzer targets and replayed over
// fuzz/corpus/<name>/ like the client's.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/targets.h"
#include "lib/envelope.h"
#include "lib/handshake.h"
#include "ops/licence.h"
#include "ops/ops.h"
#include "server/raw_client.h"
#include "session/session.h"

namespace {

using namespace zebsrv;

// A server on a private in-memory store with the user alice, today fixed,
// reproducible identifiers. Made afresh now and then so that what the
// requests store does not pile up over a long run.
struct World {
    std::unique_ptr<Store> store;
    std::unique_ptr<LicenceSigner> signer;
    IdSource ids{uint64_t{7}};
    ServerContext ctx;

    World() {
        std::string error;
        store = openSqliteStore(":memory:", &error);
        if (!store) return;
        store->addUser({"alice", "basic", passwordDigest("s3cret!")});
        signer = LicenceSigner::fromStore(*store, true, &error);
        ctx.store = store.get();
        ctx.ids = &ids;
        ctx.signer = signer.get();
        ctx.clock.fixedDay = daysFromCivil(2030, 6, 15);
    }
    bool ready() const { return store && signer; }
};

World &world() {
    static std::unique_ptr<World> current;
    static int uses = 0;
    if (!current || ++uses % 2000 == 0) current = std::make_unique<World>();
    return *current;
}

std::string bytes(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

// The input as an opening message, as its body, and as a stream to frame.
int serverOpening(const uint8_t *data, size_t size) {
    const std::string input = bytes(data, size);
    std::string pending = input, message;
    while (takeMessage(&pending, &message) == Frame::Message) {
    }
    RequestMessage request;
    if (openRequest(input, "", &request) == Opened::Ok) {
        OpenSessionRequest open;
        parseOpenSessionRequest(request.data, &open);
    }
    OpenSessionRequest asBody;
    parseOpenSessionRequest(input, &asBody);

    World &w = world();
    if (!w.ready()) return 0;
    Session session(w.ctx, FaultPlan{});
    session.handle(input);
    // And as the body of a well-formed opening.
    Session again(w.ctx, FaultPlan{});
    again.handle(rawclient::request(0, "", 0, input, ""));
    return 0;
}

// First byte: the OpCode (one of the operations, the close, or an unknown
// one); the rest: the request body, sent well protected on an open session.
// Then the whole input as a raw message on that session.
int serverRequest(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const int kOps[] = {kOpAuthCode, kOpLockSelector, kOpLicenceGeneration, kOpLicenceCount,
                               kOpActivationCount, kOpAuthCodeList, kOpCloseSession, 99};
    World &w = world();
    if (!w.ready()) return 0;
    Session session(w.ctx, FaultPlan{});
    Outcome opened = session.handle(rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), ""));
    if (opened.action != Outcome::Send) return 0;
    rawclient::Reply reply = rawclient::reply(opened.bytes, "");
    const std::string key = rawclient::key("alice", "s3cret!", reply.data);
    const int op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
    const std::string body = bytes(data + 1, size - 1);
    session.handle(rawclient::request(op, reply.sessionId, 1, body, key));
    session.handle(rawclient::request(op, reply.sessionId, 2, body, key));
    Session raw(w.ctx, FaultPlan{});
    raw.handle(rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), ""));
    raw.handle(bytes(data, size));
    return 0;
}

}  // namespace

const ZebFuzzTarget kZebServerFuzzTargets[] = {
    {"server_opening", serverOpening},
    {"server_request", serverRequest},
    {nullptr, nullptr},
};
