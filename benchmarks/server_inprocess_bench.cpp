// The server's costs per request, in process (no socket): an opening (store
// lookups and the proof), a small query through the whole session logic
// (framing excluded, the client's forming of the message included), and a
// licence generation of forty templates (forty Ed25519 signatures and one
// durable store transaction), on an SQLite file.
//
//   build/<dir>/zeb_server_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "ops/licence.h"
#include "ops/ops.h"
#include "server/raw_client.h"
#include "session/session.h"

using namespace zebsrv;

namespace {

// Each benchmark builds its own, before its timed loop, so it starts on a new store. ctx holds
// plain pointers into store, ids and signer: a Server has to outlive every Session or handler call
// that uses its ctx, and these members must stay in place.
struct Server {
    std::string folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<LicenceSigner> signer;
    IdSource ids;
    ServerContext ctx;

    Server() {
        char pattern[] = "/tmp/zebserverbench.XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "/tmp";
        std::string error;
        store = openSqliteStore(folder + "/bench.db", &error);
        signer = LicenceSigner::fromStore(*store, true, &error);
        store->addUser({"alice", "basic", passwordDigest("s3cret!")});
        ctx.store = store.get();
        ctx.ids = &ids;
        ctx.signer = signer.get();
        // A fixed day keeps results independent of the date of the run. 15 June 2030 is fourteen
        // days after the StartDate 6/1/2030 in BM_FortyLicences, within its Duration of 30; change
        // them together.
        ctx.clock.fixedDay = daysFromCivil(2030, 6, 15);
    }
    ~Server() {
        // Closes the database before its files are deleted.
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// Formed once, so BM_Opening doesn't time the client's side. The name and password must match the
// user that Server adds.
const std::string kOpen = rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), "");

void BM_Opening(benchmark::State &state) {
    Server server;
    for (auto _ : state) {
        // A session is opened once, so each iteration needs a new one; its construction and
        // destruction are timed too.
        Session s(server.ctx, FaultPlan{});
        benchmark::DoNotOptimize(s.handle(kOpen));
    }
}
BENCHMARK(BM_Opening);

void BM_LicenceCountThroughTheSession(benchmark::State &state) {
    Server server;
    Session s(server.ctx, FaultPlan{});
    Outcome o = s.handle(kOpen);
    rawclient::Reply r = rawclient::reply(o.bytes, "");
    // The key comes from the data in the opening's reply, so the opening has to be handled first.
    const std::string key = rawclient::key("alice", "s3cret!", r.data);
    const std::string body = "<ReqLicCount><TGroup>" + base64Encode("Group1") + "</TGroup></ReqLicCount>";
    int seq = 0;
    // The opening had number 0 and these count on from 1. The number changes per message, hence
    // the forming inside the loop.
    for (auto _ : state) benchmark::DoNotOptimize(s.handle(rawclient::request(10, r.sessionId, ++seq, body, key)));
}
BENCHMARK(BM_LicenceCountThroughTheSession);

void BM_FortyLicences(benchmark::State &state) {
    Server server;
    std::string templates;
    for (int i = 0; i < 40; ++i)
        templates += "<Tmpl name=\"" + base64Encode("Template" + std::to_string(i)) + "\"><NumOfKeys>" +
                     base64Encode("5") + "</NumOfKeys></Tmpl>";
    const std::string auth = "<ReqAuthCode><TmplGroup name=\"" + base64Encode("G") + "\">" + templates +
                             "</TmplGroup><Activation StartDate=\"" + base64Encode("6/1/2030") + "\" Duration=\"" +
                             base64Encode("30") + "\" Count=\"" + base64Encode("65535") +
                             "\"></Activation><LogComment></LogComment><ProtectionType>" + base64Encode("0") +
                             "</ProtectionType></ReqAuthCode>";
    // Called directly, without a Session: no opening or key is needed.
    Answer a = handleAuthCode(server.ctx, auth);
    const std::string code = rawclient::between(a.body, "<AuthCode>", "</AuthCode>");
    const std::string request = "<ReqLicGen><AuthCode>" + base64Encode(code) +
                                "</AuthCode><LockInfo></LockInfo><LogComment></LogComment></ReqLicGen>";
    for (auto _ : state) {
        Answer lic = handleLicenceGeneration(server.ctx, request);
        // A refusal must not pass for a generation's time.
        if (lic.errorCode != 0) state.SkipWithError("refused");
        benchmark::DoNotOptimize(lic);
    }
}
BENCHMARK(BM_FortyLicences);

}  // namespace

BENCHMARK_MAIN();
