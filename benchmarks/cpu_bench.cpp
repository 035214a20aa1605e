// Client CPU per exchange with no network: each operation through the
// exports on a session whose connection is the in-memory server (forming
// the request, protecting it, opening and checking the canned answer,
// parsing it into the caller's records), beside the floor of the same work
// done minimally (support/protocol.h) on the same answers, in one run.
// The allocator's state is fixed by --heap (support/heap_mode.h).
//   build/bench/benchmarks/zeb_bench_cpu --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --heap returned
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/calls.h"
#include "support/heap_mode.h"
#include "support/inprocess.h"
#include "support/kernel_counters.h"
#include "support/protocol.h"

namespace {

using bench::Op;

SessionHandle gHandle = 0;
bench::KernelCounters *gCounters = nullptr;

// Break moves and page faults per iteration, as counters of the run.
void countKernel(benchmark::State &state) {
    gCounters->stop();
    auto per = [&](long long v) { return benchmark::Counter(static_cast<double>(v), benchmark::Counter::kAvgIterations); };
    if (gCounters->brk() >= 0) state.counters["brk"] = per(gCounters->brk());
    if (gCounters->faults() >= 0) state.counters["faults"] = per(gCounters->faults());
}

struct Buffers {
    char request[bench::kBufferSize];
    char response[bench::kBufferSize];
    bench::CallOutputs out;
};

void Library(benchmark::State &state, Op op) {
    const bench::Workload &w = bench::workload(op);
    auto b = std::make_unique<Buffers>();
    gCounters->start();
    for (auto _ : state) {
        if (!bench::callExport(gHandle, w, &b->out)) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    countKernel(state);
    if (!bench::outputsMatch(w, b->out)) state.SkipWithError("wrong outputs");
}

// The same exchange done minimally: form the request, have the in-memory
// server answer it, check the answer and copy the outputs.
void Floor(benchmark::State &state, Op op) {
    const bench::Workload &w = bench::workload(op);
    auto client = std::make_unique<bench::MinimalClient>();
    auto b = std::make_unique<Buffers>();
    client->setSession(bench::kSessionId, bench::inProcessKey());
    int32_t seq = 1;
    gCounters->start();
    for (auto _ : state) {
        size_t n = client->formRequest(w, seq, b->request);
        size_t m = bench::inProcessAnswer(b->request, n, b->response);
        if (m == 0 || !client->checkResponse(w, seq, b->response, m, &b->out)) {
            state.SkipWithError("the answer was refused");
            break;
        }
        ++seq;
    }
    countKernel(state);
    if (!bench::outputsMatch(w, b->out)) state.SkipWithError("wrong outputs");
}

// The in-memory server's share of both.
void Answer(benchmark::State &state, Op op) {
    const bench::Workload &w = bench::workload(op);
    auto client = std::make_unique<bench::MinimalClient>();
    auto b = std::make_unique<Buffers>();
    client->setSession(bench::kSessionId, bench::inProcessKey());
    size_t n = client->formRequest(w, 7, b->request);
    for (auto _ : state) {
        size_t m = bench::inProcessAnswer(b->request, n, b->response);
        benchmark::DoNotOptimize(m);
        benchmark::ClobberMemory();
    }
}

// The floor's parts, each on the exchange's own bytes: writing the body,
// the two digests, the cipher both ways, base64 both ways, and parsing the
// answer (its envelope without the body's text, and the opened text) with
// the reused parser.
enum Part { kWrite, kDigests, kCipher, kBase64, kParse, kParts };
const char *const kPartNames[kParts] = {"xml_write", "sha1_x2", "aes_both_ways", "base64_both_ways",
                                        "xml_parse"};

struct PartInputs {
    std::string body, text, cipher, answer, answerHead, answerBody, answerCipher, answerText, answerData;
};

PartInputs partInputs(const bench::Workload &w) {
    PartInputs in;
    auto b = std::make_unique<Buffers>();
    bench::Protection p;
    p.setKey(bench::inProcessKey());
    size_t n = bench::formBody(w, b->request);
    in.body.assign(b->request, n);
    unsigned char digest[20];
    char check[32];
    p.sha1(in.body.data(), in.body.size(), digest);
    bench::base64Encode(digest, sizeof digest, check);
    in.text = "<Text><Data>" + in.body + "</Data><Check>" + check + "</Check></Text>";
    std::vector<unsigned char> cipher(in.text.size() + 32);
    in.cipher.assign(reinterpret_cast<char *>(cipher.data()), p.encrypt(in.text.data(), in.text.size(), cipher.data()));
    auto client = std::make_unique<bench::MinimalClient>();
    client->setSession(bench::kSessionId, bench::inProcessKey());
    size_t r = client->formRequest(w, 7, b->request);
    in.answer.assign(b->response, bench::inProcessAnswer(b->request, r, b->response));
    size_t open = in.answer.find("<Body>") + 6, close = in.answer.find("</Body>");
    in.answerBody = in.answer.substr(open, close - open);
    in.answerHead = in.answer.substr(0, open) + "</Body></Message>";
    std::vector<unsigned char> raw(in.answerBody.size());
    long k = bench::base64Decode(in.answerBody.data(), in.answerBody.size(), raw.data());
    in.answerCipher.assign(reinterpret_cast<char *>(raw.data()), static_cast<size_t>(k > 0 ? k : 0));
    std::vector<unsigned char> plain(in.answerCipher.size() + 1);
    p.decrypt(raw.data(), in.answerCipher.size(), plain.data());
    in.answerText.assign(reinterpret_cast<char *>(plain.data()), strnlen(reinterpret_cast<char *>(plain.data()), in.answerCipher.size()));
    size_t d = in.answerText.find("<Data>") + 6, e = in.answerText.find("</Data>");
    in.answerData = in.answerText.substr(d, e - d);
    return in;
}

void FloorPart(benchmark::State &state, Op op, Part part) {
    const PartInputs in = partInputs(bench::workload(op));
    auto p = std::make_unique<bench::Protection>();
    p->setKey(bench::inProcessKey());
    auto scanner = std::make_unique<bench::XmlScanner>();
    auto elements = std::make_unique<bench::Elements>();
    auto out = std::make_unique<char[]>(2 * bench::kBufferSize);
    auto bytes = std::make_unique<unsigned char[]>(2 * bench::kBufferSize);
    unsigned char digest[20];
    for (auto _ : state) {
        switch (part) {
        case kWrite: bench::formBody(bench::workload(op), out.get()); break;
        case kDigests:
            p->sha1(in.body.data(), in.body.size(), digest);
            p->sha1(in.answerData.data(), in.answerData.size(), digest);
            break;
        case kCipher:
            p->encrypt(in.text.data(), in.text.size(), bytes.get());
            p->decrypt(reinterpret_cast<const unsigned char *>(in.answerCipher.data()), in.answerCipher.size(), bytes.get());
            break;
        case kBase64:
            bench::base64Encode(reinterpret_cast<const unsigned char *>(in.cipher.data()), in.cipher.size(), out.get());
            bench::base64Decode(in.answerBody.data(), in.answerBody.size(), bytes.get());
            break;
        case kParse:
            if (!scanner->parse(in.answerHead.data(), in.answerHead.size(), elements.get()) ||
                !scanner->parse(in.answerText.data(), in.answerText.size(), elements.get()))
                state.SkipWithError("the answer does not parse");
            break;
        case kParts: break;
        }
        benchmark::DoNotOptimize(out.get());
        benchmark::DoNotOptimize(bytes.get());
        benchmark::ClobberMemory();
    }
}

// The minimal client writes the library's request bytes exactly.
bool sameRequests() {
    auto client = std::make_unique<bench::MinimalClient>();
    auto b = std::make_unique<Buffers>();
    client->setSession(bench::kSessionId, bench::inProcessKey());
    bench::inProcessCapture(true);
    bool same = true;
    for (Op op : bench::kAllOps) {
        const bench::Workload &w = bench::workload(op);
        if (!bench::callExport(gHandle, w, &b->out) || !bench::outputsMatch(w, b->out)) {
            std::fprintf(stderr, "%s: the library's call failed\n", bench::opName(op));
            same = false;
            continue;
        }
        size_t n = client->formRequest(w, bench::inProcessLastSeq(), b->request);
        if (std::string(b->request, n) != bench::inProcessLastRequest()) {
            std::fprintf(stderr, "%s: the minimal request differs:\n  library %s\n  minimal %s\n",
                         bench::opName(op), bench::inProcessLastRequest().c_str(), b->request);
            same = false;
        }
    }
    // The copy was made during the calls: freed now, it pins no heap above
    // the library's blocks (which would keep the allocator from trimming).
    bench::inProcessCapture(false);
    return same;
}

// N calls of one operation and nothing else, for a profiler:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*profileCalls*'
//       zeb_bench_cpu --profile count 1000 --heap returned
//   perf record -g zeb_bench_cpu --profile count 100000 --heap returned
__attribute__((noinline)) bool profileCalls(const bench::Workload &w, long calls) {
    auto out = std::make_unique<bench::CallOutputs>();
    for (long i = 0; i < calls; ++i)
        if (!bench::callExport(gHandle, w, out.get())) return false;
    return bench::outputsMatch(w, *out);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // --heap returned|kept|default (after the benchmark library's flags).
    const char *heap = "default";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--heap") == 0) heap = argv[i + 1];
    if (!bench::setHeapMode(heap)) {
        std::fprintf(stderr, "zeb_bench_cpu: --heap returned, kept or default\n");
        return 1;
    }
    benchmark::AddCustomContext("heap", heap);
    if (!bench::openInProcessSession(&gHandle)) {
        std::fprintf(stderr, "zeb_bench_cpu: no session on the in-memory server\n");
        return 1;
    }
    for (int i = 1; i + 2 < argc; ++i) {
        if (std::strcmp(argv[i], "--profile") != 0) continue;
        for (Op op : bench::kAllOps)
            if (std::strcmp(argv[i + 1], bench::opKey(op)) == 0)
                return profileCalls(bench::workload(op), std::atol(argv[i + 2])) ? 0 : 1;
        std::fprintf(stderr, "zeb_bench_cpu: --profile OP N\n");
        return 1;
    }
    if (!sameRequests()) return 1;
    bench::KernelCounters counters;
    gCounters = &counters;
    for (Op op : bench::kAllOps) {
        benchmark::RegisterBenchmark((std::string("cpu/library/") + bench::opKey(op)).c_str(), Library, op);
        benchmark::RegisterBenchmark((std::string("cpu/floor/") + bench::opKey(op)).c_str(), Floor, op);
        benchmark::RegisterBenchmark((std::string("cpu/answer/") + bench::opKey(op)).c_str(), Answer, op);
        for (int part = 0; part < kParts; ++part)
            benchmark::RegisterBenchmark(
                (std::string("cpu/part/") + bench::opKey(op) + "/" + kPartNames[part]).c_str(), FloorPart, op,
                static_cast<Part>(part));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KVDOzebCloseSession(gHandle);
    return 0;
}
