// Heap per call: every operation through the exports on the in-memory
// connection (the client's whole path, no network) with a counting
// allocator: allocations, bytes asked for and the peak of live bytes
// during one call; system calls that move the break (brk) or map memory
// (mmap, munmap) and page faults per call, counted by the kernel for this
// thread (perf events, where the kernel allows them); and the growth of
// live heap and resident memory over many calls (up to a million, bounded
// in time). The minimal client's figures beside them. One JSON object per
// line.
// The allocator's state is fixed by --heap (support/heap_mode.h; default
// returned).
//   build/bench/benchmarks/zeb_bench_heap [--calls N] [--growth-calls N] [--growth-seconds S]
//       [--heap returned|kept] [--calls-only 1] [--growth-only 1]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/calls.h"
#include "support/counting_malloc.h"
#include "support/heap_mode.h"
#include "support/inprocess.h"
#include "support/kernel_counters.h"
#include "support/protocol.h"

namespace {

using bench::Op;

long minorFaults() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

long residentKb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The heap figures of `calls` calls of one kind.
template <class Call>
bool measure(const char *variant, Op op, int calls, bench::KernelCounters &k, Call call) {
    for (int i = 0; i < 200; ++i)  // steady state first
        if (!call()) return false;
    std::vector<int64_t> peaks;
    peaks.reserve(static_cast<size_t>(calls));
    bench::HeapCounts before = bench::heapCounts();
    long faults0 = minorFaults();
    k.start();
    for (int i = 0; i < calls; ++i) {
        bench::resetHeapPeak();
        int64_t start = bench::heapCounts().live;
        if (!call()) return false;
        peaks.push_back(bench::heapCounts().peak - start);
    }
    k.stop();
    long faults1 = minorFaults();
    bench::HeapCounts after = bench::heapCounts();
    std::sort(peaks.begin(), peaks.end());
    auto perCall = [&](long long v) { return v < 0 ? -1.0 : static_cast<double>(v) / calls; };
    std::printf("{\"bench\":\"heap\",\"op\":\"%s\",\"variant\":\"%s\",\"calls\":%d,\"counting\":%s,"
                "\"allocations_per_call\":%.2f,\"bytes_per_call\":%.0f,\"peak_bytes_median\":%lld,"
                "\"peak_bytes_max\":%lld,\"break_moves_per_call\":%.3f,\"brk_per_call\":%.3f,"
                "\"mmap_per_call\":%.3f,\"munmap_per_call\":%.3f,\"faults_per_call\":%.2f,"
                "\"minor_faults_per_call\":%.2f}\n",
                bench::opKey(op), variant, calls, bench::heapCounting() ? "true" : "false",
                static_cast<double>(after.allocations - before.allocations) / calls,
                static_cast<double>(after.bytes - before.bytes) / calls,
                static_cast<long long>(peaks[peaks.size() / 2]), static_cast<long long>(peaks.back()),
                static_cast<double>(after.breakMoves - before.breakMoves) / calls,
                perCall(k.brk()), perCall(k.mmap()), perCall(k.munmap()), perCall(k.faults()),
                static_cast<double>(faults1 - faults0) / calls);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int calls = 2000;
    long growthCalls = 1000000;
    double growthSeconds = 30;
    const char *heap = "returned";
    bool perCall = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(10, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--growth-calls") == 0) growthCalls = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--growth-seconds") == 0) growthSeconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--heap") == 0) heap = argv[i + 1];
        else if (std::strcmp(argv[i], "--calls-only") == 0) growthCalls = std::atoi(argv[i + 1]) ? 0 : growthCalls;
        else if (std::strcmp(argv[i], "--growth-only") == 0) perCall = std::atoi(argv[i + 1]) == 0;
    }
    if (!bench::setHeapMode(heap)) {
        std::fprintf(stderr, "zeb_bench_heap: --heap returned, kept or default\n");
        return 1;
    }
    if (!bench::heapCounting())
        std::fprintf(stderr, "zeb_bench_heap: built without the counting allocator (sanitizers)\n");

    SessionHandle handle = 0;
    if (!bench::openInProcessSession(&handle)) {
        std::fprintf(stderr, "zeb_bench_heap: no session on the in-memory server\n");
        return 1;
    }
    // Each measurement runs in a child forked from this state, so that every
    // one starts from the same heap (a block another left at the top of the
    // heap would keep the allocator from trimming and hide the break moves).
    auto inChild = [](auto body) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) _exit(body() ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    for (Op op : bench::kAllOps) {
        if (!perCall) break;
        const bench::Workload &w = bench::workload(op);
        bool ok = inChild([&] {
            bench::KernelCounters k;
            auto out = std::make_unique<bench::CallOutputs>();
            return measure("library", op, calls, k, [&] { return bench::callExport(handle, w, out.get()); });
        });
        ok = ok && inChild([&] {
            bench::KernelCounters k;
            auto out = std::make_unique<bench::CallOutputs>();
            auto client = std::make_unique<bench::MinimalClient>();
            client->setSession(bench::kSessionId, bench::inProcessKey());
            auto request = std::make_unique<char[]>(bench::kBufferSize);
            auto response = std::make_unique<char[]>(bench::kBufferSize);
            int32_t seq = 0;
            return measure("minimal", op, calls, k, [&] {
                ++seq;
                size_t n = client->formRequest(w, seq, request.get());
                size_t m = bench::inProcessAnswer(request.get(), n, response.get());
                return m > 0 && client->checkResponse(w, seq, response.get(), m, out.get());
            });
        });
        if (!ok) {
            std::fprintf(stderr, "zeb_bench_heap: %s failed\n", bench::opName(op));
            return 1;
        }
    }

    // Growth: live heap and resident memory after a warm-up and after up to
    // growthCalls licence counts (or growthSeconds, whichever comes first).
    if (growthCalls <= 0) {
        KVDOzebCloseSession(handle);
        return 0;
    }
    const bench::Workload &w = bench::workload(Op::Count);
    auto out = std::make_unique<bench::CallOutputs>();
    for (int i = 0; i < 1000; ++i)
        if (!bench::callExport(handle, w, out.get())) return 1;
    bench::HeapCounts before = bench::heapCounts();
    long rss0 = residentKb();
    int64_t t0 = bench::monotonicNs();
    const int64_t limit = static_cast<int64_t>(growthSeconds * 1e9);
    long done = 0;
    while (done < growthCalls) {
        if (!bench::callExport(handle, w, out.get())) return 1;
        ++done;
        if ((done & 1023) == 0 && bench::monotonicNs() - t0 > limit) break;
    }
    double seconds = static_cast<double>(bench::monotonicNs() - t0) / 1e9;
    bench::HeapCounts after = bench::heapCounts();
    std::printf("{\"bench\":\"growth\",\"op\":\"count\",\"variant\":\"library\",\"calls\":%ld,"
                "\"seconds\":%.1f,\"live_growth_bytes\":%lld,\"blocks_growth\":%lld,"
                "\"rss_growth_kb\":%ld}\n",
                done, seconds, static_cast<long long>(after.live - before.live),
                static_cast<long long>((after.allocations - after.frees) - (before.allocations - before.frees)),
                residentKb() - rss0);
    KVDOzebCloseSession(handle);
    return 0;
}
