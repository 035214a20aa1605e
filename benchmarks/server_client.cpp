// One client process of the server benchmark (the library allows one
// session per process). With --setup it opens a session, asks for an
// authorization code (one default template, activations from today) and
// prints it. With --run it opens a session, says so on the ready pipe,
// waits until the go pipe closes, then calls OP for the given seconds and
// writes its call count, error count, CPU time in nanoseconds and every
// latency (in 100 ns units) to --out. The server's port comes from zebconfig.xml in the working
// folder.
//   zeb_bench_client --setup
//   zeb_bench_client --run OP --auth CODE|own --seconds S --ready-fd N --go-fd N --out FILE
// OP is an operation key of the workloads, or auth: authorization requests
// (one template each).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/calls.h"
#include "support/heap_mode.h"
#include "support/protocol.h"

namespace {

using bench::Op;

bool opOf(const char *name, Op *op) {
    for (Op o : bench::kAllOps)
        if (std::strcmp(name, bench::opKey(o)) == 0) {
            *op = o;
            return true;
        }
    return false;
}

int setup() {
    SessionHandle handle = 0;
    if (!bench::openSession(&handle)) {
        std::fprintf(stderr, "zeb_bench_client: the session did not open\n");
        return 1;
    }
    std::string code = bench::authorize(handle);
    KVDOzebCloseSession(handle);
    if (code.empty()) return 1;
    std::printf("%s\n", code.c_str());
    return 0;
}

// authorizing: each call asks for a new authorization code instead of op.
int run(Op op, bool authorizing, const char *auth, double seconds, int readyFd, int goFd, const char *outPath) {
    bench::Workload w = bench::workload(op);
    w.authCode = auth;
    SessionHandle handle = 0;
    if (!bench::openSession(&handle)) {
        std::fprintf(stderr, "zeb_bench_client: the session did not open\n");
        return 1;
    }
    // "own": an authorization of this session's own, so that sessions do
    // not wait for each other on one authorization's activations.
    if (std::strcmp(auth, "own") == 0) {
        w.authCode = bench::authorize(handle);
        if (w.authCode.empty()) return 1;
    }
    auto out = std::make_unique<bench::CallOutputs>();
    std::vector<uint32_t> latencies;
    latencies.reserve(1 << 16);
    char ready = 'r';
    if (write(readyFd, &ready, 1) != 1) return 1;
    close(readyFd);
    char go;
    while (read(goFd, &go, 1) > 0) {
    }
    close(goFd);

    uint64_t calls = 0, errors = 0;
    const int64_t cpu0 = bench::threadCpuNs();
    const int64_t end = bench::monotonicNs() + static_cast<int64_t>(seconds * 1e9);
    for (;;) {
        int64_t a = bench::monotonicNs();
        if (a >= end) break;
        bool ok = authorizing ? !bench::authorize(handle).empty() : bench::callExport(handle, w, out.get());
        int64_t b = bench::monotonicNs();
        if (!ok) {
            if (++errors == 1) {
                char why[512] = {0};
                KVDOzebGetLastErrorMessage(handle, why, sizeof why, 0);
                std::fprintf(stderr, "zeb_bench_client: %s failed: %s\n",
                             authorizing ? "authorization" : bench::opName(op), why);
            }
            if (errors > 100) break;
            continue;
        }
        ++calls;
        int64_t units = (b - a) / 100;
        latencies.push_back(units > 0xffffffffLL ? 0xffffffffu : static_cast<uint32_t>(units));
    }
    uint64_t cpuNs = static_cast<uint64_t>(bench::threadCpuNs() - cpu0);
    KVDOzebCloseSession(handle);

    FILE *f = std::fopen(outPath, "wb");
    if (f == nullptr) return 1;
    std::fwrite(&calls, sizeof calls, 1, f);
    std::fwrite(&errors, sizeof errors, 1, f);
    std::fwrite(&cpuNs, sizeof cpuNs, 1, f);
    std::fwrite(latencies.data(), sizeof(uint32_t), latencies.size(), f);
    std::fclose(f);
    return errors > 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--setup") == 0) return setup();
    Op op = Op::Count;
    const char *auth = "", *outPath = nullptr;
    double seconds = 2;
    int readyFd = -1, goFd = -1;
    bool haveOp = false, authorizing = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--run") == 0) {
            authorizing = std::strcmp(argv[i + 1], "auth") == 0;
            haveOp = authorizing || opOf(argv[i + 1], &op);
        }
        else if (std::strcmp(argv[i], "--auth") == 0) auth = argv[i + 1];
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--ready-fd") == 0) readyFd = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--go-fd") == 0) goFd = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--out") == 0) outPath = argv[i + 1];
    }
    if (!haveOp || readyFd < 0 || goFd < 0 || outPath == nullptr || seconds <= 0 || seconds > 60) {
        std::fprintf(stderr, "usage: zeb_bench_client --setup | --run OP --auth CODE --seconds S "
                             "--ready-fd N --go-fd N --out FILE\n");
        return 1;
    }
    // The clients share the processors with the server: the allocator keeps
    // the library's blocks, so that a client costs as little as it can.
    bench::setHeapMode("kept");
    alarm(static_cast<unsigned>(seconds) + 60);  // never outlives its run by much
    return run(op, authorizing, auth, seconds, readyFd, goFd, outPath);
}
