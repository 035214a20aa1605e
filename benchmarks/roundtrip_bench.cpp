// Round trips on one session through the exports (the shared library)
// against the loopback peer, per operation, beside a raw TCP ping-pong of
// exactly the library's request and answer bytes and beside a minimal
// client of the same protocol, in one run: rounds interleave the three
// (in rotating order), and every figure is the median over the rounds.
// The allocator's state is fixed by --heap (support/heap_mode.h; default
// returned). Prints one JSON object per line.
//   build/bench/benchmarks/zeb_bench_roundtrip [--rounds N] [--block-ms MS]
//       [--ops count,locksel,activation,gen,gen_largest] [--heap returned|kept] [--pin 0|1]
//       [--server PATH/zebserver]   (the queries against zebserver instead)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/calls.h"
#include "support/heap_mode.h"
#include "support/kernel_counters.h"
#include "support/peer.h"
#include "support/protocol.h"
#include "support/zebserver.h"

namespace {

using bench::Op;

enum Variant { kLibrary, kMinimal, kRaw, kVariants };
const char *const kVariantNames[kVariants] = {"library", "minimal", "raw"};

struct Block {
    double callsPerSecond, p50Us, p99Us, cpuUs;
    double brk, faults;  // per call; -1 when the kernel does not count them
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Runner {
    SessionHandle handle = 0;
    int rawFd = -1, minimalFd = -1;
    std::unique_ptr<bench::MinimalClient> client = std::make_unique<bench::MinimalClient>();
    int32_t minimalSeq = 0;
    std::vector<int64_t> latencies;
    std::unique_ptr<char[]> request = std::make_unique<char[]>(bench::kBufferSize);
    std::unique_ptr<char[]> response = std::make_unique<char[]>(bench::kBufferSize);
    std::unique_ptr<bench::CallOutputs> out = std::make_unique<bench::CallOutputs>();
    bench::KernelCounters counters;

    bool call(Variant v, const bench::Workload &w, const std::string &rawRequest) {
        switch (v) {
        case kLibrary: return bench::callExport(handle, w, out.get());
        case kRaw:
            return bench::sendAll(rawFd, rawRequest.data(), rawRequest.size()) &&
                   bench::receiveMessage(rawFd, response.get(), bench::kBufferSize) > 0;
        case kMinimal: {
            int32_t seq = ++minimalSeq;
            size_t n = client->formRequest(w, seq, request.get());
            if (!bench::sendAll(minimalFd, request.get(), n)) return false;
            size_t m = bench::receiveMessage(minimalFd, response.get(), bench::kBufferSize);
            return m > 0 && client->checkResponse(w, seq, response.get(), m, out.get());
        }
        case kVariants: break;
        }
        return false;
    }

    bool run(Variant v, const bench::Workload &w, const std::string &rawRequest, int calls, Block *b) {
        latencies.clear();
        counters.start();
        int64_t cpu0 = bench::threadCpuNs(), t0 = bench::monotonicNs();
        for (int i = 0; i < calls; ++i) {
            int64_t a = bench::monotonicNs();
            if (!call(v, w, rawRequest)) return false;
            latencies.push_back(bench::monotonicNs() - a);
        }
        int64_t t1 = bench::monotonicNs(), cpu1 = bench::threadCpuNs();
        counters.stop();
        auto per = [&](long long v) { return v < 0 ? -1.0 : static_cast<double>(v) / calls; };
        b->brk = per(counters.brk());
        b->faults = per(counters.faults());
        std::sort(latencies.begin(), latencies.end());
        b->callsPerSecond = calls * 1e9 / static_cast<double>(t1 - t0);
        b->p50Us = static_cast<double>(latencies[latencies.size() / 2]) / 1e3;
        b->p99Us = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1e3;
        b->cpuUs = static_cast<double>(cpu1 - cpu0) / calls / 1e3;
        return true;
    }
};

// A comma-separated list of operation keys.
std::vector<Op> parseOps(const char *list) {
    std::vector<Op> ops;
    for (Op op : bench::kAllOps) {
        size_t n = std::strlen(bench::opKey(op));
        for (const char *p = list; *p != '\0';) {
            const char *end = std::strchr(p, ',');
            size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
            if (length == n && std::strncmp(p, bench::opKey(op), n) == 0) ops.push_back(op);
            p += length + (end != nullptr ? 1 : 0);
        }
    }
    return ops;
}

// Rounds of the variants side by side on one operation (calls per block:
// about blockMs of library calls), then one JSON line per variant: medians
// over the rounds, and for the library its ratios per round, then their
// median. False when a call fails.
bool measureOp(Runner &r, const bench::Workload &w, const std::string &rawRequest, size_t answerBytes,
               const std::vector<Variant> &variants, int rounds, int blockMs, const char *heap,
               const char *against) {
    const Op op = w.op;
    Block probe;
    if (!r.run(kLibrary, w, rawRequest, 30, &probe)) return false;
    int calls = static_cast<int>(probe.callsPerSecond * blockMs / 1000);
    calls = std::clamp(calls, 100, 20000);
    r.latencies.reserve(static_cast<size_t>(calls));
    for (Variant v : variants) {  // warm-up
        Block b;
        if (!r.run(v, w, rawRequest, calls / 10 + 1, &b)) return false;
    }
    std::vector<Block> blocks[kVariants];
    const int n = static_cast<int>(variants.size());
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < n; ++k) {
            Variant v = variants[static_cast<size_t>((round + k) % n)];
            Block b;
            if (!r.run(v, w, rawRequest, calls, &b)) {
                std::fprintf(stderr, "zeb_bench_roundtrip: %s %s failed\n", bench::opName(op), kVariantNames[v]);
                return false;
            }
            blocks[v].push_back(b);
        }
    }
    const bool minimal = !blocks[kMinimal].empty();
    std::vector<double> rateVsRaw, cpuVsMinimal, cpuVsRaw;
    for (int i = 0; i < rounds; ++i) {
        rateVsRaw.push_back(blocks[kLibrary][i].callsPerSecond / blocks[kRaw][i].callsPerSecond);
        if (minimal) cpuVsMinimal.push_back(blocks[kLibrary][i].cpuUs / blocks[kMinimal][i].cpuUs);
        cpuVsRaw.push_back(blocks[kLibrary][i].cpuUs / blocks[kRaw][i].cpuUs);
    }
    for (Variant v : variants) {
        std::vector<double> rate, p50, p99, cpu, brk, faults;
        for (const Block &b : blocks[v]) {
            brk.push_back(b.brk);
            faults.push_back(b.faults);
            rate.push_back(b.callsPerSecond);
            p50.push_back(b.p50Us);
            p99.push_back(b.p99Us);
            cpu.push_back(b.cpuUs);
        }
        std::printf("{\"bench\":\"roundtrip\",\"against\":\"%s\",\"op\":\"%s\",\"variant\":\"%s\",\"calls_per_s\":%.0f,"
                    "\"p50_us\":%.1f,\"p99_us\":%.1f,\"cpu_us\":%.2f,\"request_bytes\":%zu,"
                    "\"answer_bytes\":%zu,\"rounds\":%d,\"calls_per_round\":%d,\"heap\":\"%s\",\"brk_per_call\":%.2f,"
                    "\"faults_per_call\":%.2f",
                    against, bench::opKey(op), kVariantNames[v], median(rate), median(p50), median(p99), median(cpu),
                    rawRequest.size(), answerBytes, rounds, calls, heap, median(brk), median(faults));
        if (v == kLibrary) {
            std::printf(",\"rate_vs_raw\":%.3f,\"cpu_vs_raw\":%.2f", median(rateVsRaw), median(cpuVsRaw));
            if (minimal) std::printf(",\"cpu_vs_minimal\":%.2f", median(cpuVsMinimal));
        }
        std::printf("}\n");
        std::fflush(stdout);
    }
    return true;
}

// The same against zebserver (a fresh SQLite store in a folder of its own):
// an authorization first, one call of each query through a relay that keeps
// the bytes, then rounds of the library on a direct session beside a raw
// ping-pong of exactly those bytes against the raw peer (which does no
// work). Queries only: generations would use up the activations.
int againstServer(const std::string &server, int rounds, int blockMs, const char *heap, int clientCpu,
                  int peerCpu) {
    char dir[] = "/tmp/zebbench-rt.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    struct Removed {
        std::string dir;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } removed{dir};
    const std::string db = std::string(dir) + "/bench.db";
    const std::string password = std::string(bench::kPassword) + "\n";
    if (bench::runProgram(dir, {server, "user", "add", bench::kUser, "--db", db}, &password, nullptr, 30) != 0) {
        std::fprintf(stderr, "zeb_bench_roundtrip: zebserver user add failed\n");
        return 1;
    }
    struct Stopped {
        bench::ZebServer s;
        ~Stopped() { bench::stopZebServer(s); }
    } server_{bench::startZebServer(dir, server, db)};
    const int port = server_.s.port;
    bench::pinThread(clientCpu);
    bench::LoopbackPeer peer(peerCpu);  // its raw port only
    if (port <= 0 || !peer.ok() || bench::enterConfigDir(port).empty()) {
        std::fprintf(stderr, "zeb_bench_roundtrip: zebserver did not start\n");
        return 1;
    }
    const Op queries[] = {Op::Count, Op::LockSelector, Op::Activation};
    bench::Workload work[3];
    {
        bench::RecordingRelay relay(port);
        SessionHandle handle = 0;
        if (relay.port() <= 0 || !bench::writeConfig(relay.port()) || !bench::openSession(&handle)) {
            std::fprintf(stderr, "zeb_bench_roundtrip: no session through the relay\n");
            return 1;
        }
        std::string code = bench::authorize(handle);
        auto out = std::make_unique<bench::CallOutputs>();
        bool ok = !code.empty();
        for (int i = 0; i < 3 && ok; ++i) {
            work[i] = bench::workload(queries[i]);
            work[i].authCode = code;
            ok = bench::callExport(handle, work[i], out.get());
        }
        KVDOzebCloseSession(handle);
        if (!ok) {
            std::fprintf(stderr, "zeb_bench_roundtrip: a query failed on zebserver\n");
            return 1;
        }
        for (const auto &exchange : relay.exchanges()) peer.keep(exchange.first, exchange.second);
    }
    Runner r;
    if (!bench::writeConfig(port) || !bench::openSession(&r.handle)) {
        std::fprintf(stderr, "zeb_bench_roundtrip: the session did not open on zebserver\n");
        return 1;
    }
    r.rawFd = bench::connectLoopback(peer.rawPort());
    if (r.rawFd < 0) return 1;
    for (const bench::Workload &w : work) {
        const std::string request = peer.request(w.op);
        if (request.empty() ||
            !measureOp(r, w, request, peer.answer(w.op).size(), {kLibrary, kRaw}, rounds, blockMs, heap, "zebserver"))
            return 1;
    }
    ::close(r.rawFd);
    KVDOzebCloseSession(r.handle);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 11, blockMs = 120;
    const char *heap = "returned";
    bool pin = true;
    std::string server;  // zebserver's path: round trips against it instead
    std::vector<Op> ops(std::begin(bench::kAllOps), std::end(bench::kAllOps));
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--block-ms") == 0) blockMs = std::max(5, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--ops") == 0) ops = parseOps(argv[i + 1]);
        else if (std::strcmp(argv[i], "--heap") == 0) heap = argv[i + 1];
        else if (std::strcmp(argv[i], "--pin") == 0) pin = std::atoi(argv[i + 1]) != 0;
        else if (std::strcmp(argv[i], "--server") == 0) server = argv[i + 1];
    }
    if (!bench::setHeapMode(heap)) {
        std::fprintf(stderr, "zeb_bench_roundtrip: --heap returned, kept or default\n");
        return 1;
    }

    // The client and the peer each on a processor of its own, the same for
    // every variant: where the scheduler puts the two threads decides more
    // of a loopback round trip than anything measured here.
    int clientCpu = -1, peerCpu = -1;
    if (pin) bench::pickProcessors(&clientCpu, &peerCpu);
    if (!server.empty()) {
        char resolved[4096];
        if (realpath(server.c_str(), resolved) != nullptr) server = resolved;
        return againstServer(server, rounds, blockMs, heap, clientCpu, peerCpu);
    }
    bench::pinThread(clientCpu);
    bench::LoopbackPeer peer(peerCpu);
    if (!peer.ok() || bench::enterConfigDir(peer.protocolPort()).empty()) {
        std::fprintf(stderr, "zeb_bench_roundtrip: no loopback peer\n");
        return 1;
    }
    Runner r;
    if (!bench::openSession(&r.handle)) {
        std::fprintf(stderr, "zeb_bench_roundtrip: the session did not open\n");
        return 1;
    }
    // One library call of each operation first: the peer keeps its bytes
    // for the raw ping-pong.
    for (Op op : bench::kAllOps) {
        if (!bench::callExport(r.handle, bench::workload(op), r.out.get()) ||
            !bench::outputsMatch(bench::workload(op), *r.out)) {
            std::fprintf(stderr, "zeb_bench_roundtrip: %s failed\n", bench::opName(op));
            return 1;
        }
    }
    r.rawFd = bench::connectLoopback(peer.rawPort());
    r.minimalFd = bench::connectLoopback(peer.protocolPort());
    if (r.rawFd < 0 || r.minimalFd < 0 || !r.client->ok()) {
        std::fprintf(stderr, "zeb_bench_roundtrip: no raw or minimal connection\n");
        return 1;
    }

    for (Op op : ops) {
        const bench::Workload &w = bench::workload(op);
        if (!measureOp(r, w, peer.request(op), peer.answer(op).size(), {kLibrary, kMinimal, kRaw}, rounds,
                       blockMs, heap, "peer"))
            return 1;
        if (!bench::outputsMatch(w, *r.out)) return 1;
    }
    ::close(r.rawFd);
    ::close(r.minimalFd);
    KVDOzebCloseSession(r.handle);
    return 0;
}
