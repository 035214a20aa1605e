// The reference server with 1, 4, 16, 64 and 256 concurrent sessions, a
// client process each (zeb_bench_client): the server runs on loopback with
// a fresh SQLite store, every client opens its session, all start together
// and call for the given seconds (queries on one shared authorization,
// generations each on its own, authorizations a new code per call), in
// rounds; medians over the rounds of the
// calls per second of all sessions together
// and the p50 and p99 of every call's latency, the clients' CPU per call,
// and the server's CPU per call and cores busy (its CPU time over the whole
// run, session opens and closes included, over the run's wall time). One
// JSON object per line.
//   zeb_bench_server --server PATH/zebserver --client PATH/zeb_bench_client
//       [--seconds S] [--sessions 1,4,16,64,256] [--ops count,locksel,activation,gen,auth]
//       [--db postgresql://...] (default: a fresh SQLite file) [--rounds N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/protocol.h"
#include "support/zebserver.h"

namespace {

std::string gDir;

void removeDir() {
    if (gDir.empty()) return;
    std::string command = "rm -rf '" + gDir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "zeb_bench_server: %s left behind\n", gDir.c_str());
}

// CPU time (user and system) of process pid so far, in seconds.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is field 3; utime and stime fields 14, 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t space = text.find(' ', at);
        if (space == std::string::npos) space = text.size();
        fields.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    if (fields.size() < 13) return 0;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

struct Result {
    uint64_t calls = 0, errors = 0, cpuNs = 0;
    std::vector<uint32_t> latencies;
    int failed = 0;
};

// n client processes calling op together for seconds.
bool runClients(const std::string &client, const std::string &op, const std::string &auth, int n,
                double seconds, Result *r) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        std::string out = gDir + "/lat." + std::to_string(i);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            if (chdir(gDir.c_str()) != 0) _exit(127);
            std::string readyFd = std::to_string(ready[1]), goFd = std::to_string(go[0]);
            std::string secondsText = std::to_string(seconds);
            execl(client.c_str(), client.c_str(), "--run", op.c_str(), "--auth", auth.c_str(),
                  "--seconds", secondsText.c_str(), "--ready-fd", readyFd.c_str(), "--go-fd",
                  goFd.c_str(), "--out", out.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    // Everyone's session open, then all start at once (the go pipe closes).
    int got = 0;
    int64_t end = bench::monotonicNs() + 120000000000LL;
    while (got < static_cast<int>(pids.size())) {
        int left = static_cast<int>((end - bench::monotonicNs()) / 1000000);
        pollfd p{ready[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buffer[256];
        ssize_t k = read(ready[0], buffer, sizeof buffer);
        if (k <= 0) break;
        got += static_cast<int>(k);
    }
    close(ready[0]);
    close(go[1]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++r->failed;
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        std::string path = gDir + "/lat." + std::to_string(i);
        std::ifstream in(path, std::ios::binary);
        uint64_t calls = 0, errors = 0, cpuNs = 0;
        if (!in.read(reinterpret_cast<char *>(&calls), sizeof calls) ||
            !in.read(reinterpret_cast<char *>(&errors), sizeof errors) ||
            !in.read(reinterpret_cast<char *>(&cpuNs), sizeof cpuNs))
            continue;
        r->calls += calls;
        r->errors += errors;
        r->cpuNs += cpuNs;
        std::vector<uint32_t> l(calls);
        in.read(reinterpret_cast<char *>(l.data()), static_cast<std::streamsize>(calls * sizeof(uint32_t)));
        r->latencies.insert(r->latencies.end(), l.begin(), l.end());
        unlink(path.c_str());
    }
    return got == n && static_cast<int>(pids.size()) == n;
}

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::string server, client, sessionsText = "1,4,16,64,256", opsText = "count,locksel,activation,gen,auth";
    double seconds = 2;
    std::string store;  // empty: a fresh SQLite file
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--server") == 0) server = argv[i + 1];
        else if (std::strcmp(argv[i], "--client") == 0) client = argv[i + 1];
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--sessions") == 0) sessionsText = argv[i + 1];
        else if (std::strcmp(argv[i], "--ops") == 0) opsText = argv[i + 1];
        else if (std::strcmp(argv[i], "--db") == 0) store = argv[i + 1];
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (server.empty() || client.empty() || seconds <= 0 || seconds > 30) {
        std::fprintf(stderr, "usage: zeb_bench_server --server PATH --client PATH [--seconds S] "
                             "[--sessions 1,4,...] [--ops count,...]\n");
        return 1;
    }
    // Absolute paths: the children run in the work folder.
    char resolved[4096];
    if (realpath(server.c_str(), resolved) != nullptr) server = resolved;
    if (realpath(client.c_str(), resolved) != nullptr) client = resolved;
    char dir[] = "/tmp/zebbench-server.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    gDir = dir;
    std::atexit(removeDir);
    signal(SIGPIPE, SIG_IGN);
    rlimit files{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &files);

    const std::string db = store.empty() ? gDir + "/bench.db" : store;
    const char *storeName = db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0 ? "postgres" : "sqlite";
    std::string password = std::string(bench::kPassword) + "\n";
    if (bench::runProgram(gDir, {server, "user", "add", bench::kUser, "--db", db}, &password, nullptr, 30) != 0) {
        std::fprintf(stderr, "zeb_bench_server: zebserver user add failed\n");
        return 1;
    }
    bench::ZebServer s = bench::startZebServer(gDir, server, db);
    if (s.port <= 0) {
        std::fprintf(stderr, "zeb_bench_server: zebserver did not start\n");
        bench::stopZebServer(s);
        return 1;
    }
    std::ofstream(gDir + "/zebconfig.xml") << "<configuration version=\"1\"><port>" << s.port
                                           << "</port><timeout>1</timeout><trace>0</trace></configuration>";

    // Rounds: every (operation, sessions) pair once per round, the pairs
    // in rotating order; the figures are medians over the rounds. The
    // queries' rounds come before the generations' (the licences these
    // store make some queries dearer).
    struct Figures {
        std::vector<double> rate, p50, p99, clientCpu, serverCpu, cores;
        uint64_t errors = 0;
        int failed = 0;
        bool complete = true;
    };
    std::vector<std::pair<std::string, int>> pairs;
    for (const std::string &op : split(opsText))
        for (const std::string &n : split(sessionsText)) pairs.emplace_back(op, std::atoi(n.c_str()));
    std::vector<Figures> figures(pairs.size());
    // Generations and authorizations write to the store.
    auto generates = [](const std::string &op) { return op == "gen" || op == "gen_largest" || op == "auth"; };
    std::vector<std::vector<size_t>> groups(2);
    for (size_t i = 0; i < pairs.size(); ++i) groups[generates(pairs[i].first) ? 1 : 0].push_back(i);
    int status = 0;
    uint64_t generated = 0;  // generations that succeeded, two licences each
    for (const std::vector<size_t> &group : groups)
    for (int round = 0; round < rounds && status == 0; ++round) {
        for (size_t k = 0; k < group.size() && status == 0; ++k) {
            size_t index = group[(k + static_cast<size_t>(round)) % group.size()];
            const std::string &op = pairs[index].first;
            const int sessions = pairs[index].second;
            std::string auth = "own";
            // Queries share one authorization, fresh for each run; each
            // generating session has one of its own (one shared authorization
            // would make them queue for its row and its activations).
            if (!generates(op)) {
                auth.clear();
                if (bench::runProgram(gDir, {client, "--setup"}, nullptr, &auth, 30) != 0 || auth.empty()) {
                    std::fprintf(stderr, "zeb_bench_server: no authorization code\n");
                    status = 1;
                    break;
                }
                auth.erase(auth.find_last_not_of("\r\n") + 1);
            }
            Result r;
            double serverCpu0 = processCpuSeconds(s.pid);
            int64_t wall0 = bench::monotonicNs();
            bool ok = runClients(client, op, auth, sessions, seconds, &r);
            double serverCpu = processCpuSeconds(s.pid) - serverCpu0;
            double wall = static_cast<double>(bench::monotonicNs() - wall0) / 1e9;
            std::sort(r.latencies.begin(), r.latencies.end());
            auto at = [&](double q) {
                return r.latencies.empty() ? 0.0
                                           : r.latencies[static_cast<size_t>(q * (r.latencies.size() - 1))] / 10.0;
            };
            Figures &f = figures[index];
            f.rate.push_back(static_cast<double>(r.calls) / seconds);
            f.p50.push_back(at(0.5));
            f.p99.push_back(at(0.99));
            f.clientCpu.push_back(r.calls ? static_cast<double>(r.cpuNs) / static_cast<double>(r.calls) / 1e3 : 0.0);
            f.serverCpu.push_back(r.calls ? serverCpu / static_cast<double>(r.calls) * 1e6 : 0.0);
            f.cores.push_back(serverCpu / wall);
            if (op == "gen" || op == "gen_largest") generated += r.calls;
            f.errors += r.errors;
            f.failed += r.failed;
            f.complete = f.complete && ok;
        }
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Figures &f = figures[i];
        if (f.rate.empty()) continue;
        std::printf("{\"bench\":\"server\",\"store\":\"%s\",\"op\":\"%s\",\"sessions\":%d,"
                    "\"calls_per_s\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"client_cpu_us\":%.1f,"
                    "\"errors\":%llu,\"failed_clients\":%d,\"complete\":%s,\"seconds\":%.1f,"
                    "\"rounds\":%zu,\"server_cpu_us\":%.1f,\"server_cores\":%.2f}\n",
                    storeName, pairs[i].first.c_str(), pairs[i].second, median(f.rate), median(f.p50),
                    median(f.p99), median(f.clientCpu), static_cast<unsigned long long>(f.errors), f.failed,
                    f.complete ? "true" : "false", seconds, f.rate.size(), median(f.serverCpu),
                    median(f.cores));
    }
    // A licence count once more, on the store the generations filled.
    if (status == 0 && generated > 0 && opsText.find("count") != std::string::npos) {
        Result r;
        std::string auth;
        if (runClients(client, "count", "-", 1, seconds, &r) && r.calls > 0) {
            std::sort(r.latencies.begin(), r.latencies.end());
            std::printf("{\"bench\":\"server_after\",\"store\":\"%s\",\"op\":\"count\",\"sessions\":1,"
                        "\"calls_per_s\":%.0f,\"p50_us\":%.1f,\"generations\":%llu}\n",
                        storeName, static_cast<double>(r.calls) / seconds,
                        r.latencies[r.latencies.size() / 2] / 10.0, static_cast<unsigned long long>(generated));
        }
    }
    std::fflush(stdout);
    bench::stopZebServer(s);
    return status;
}
