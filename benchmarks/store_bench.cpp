// The stores' costs per call: a user lookup (every session opening), a
// licence generation's check-and-record (contended on one code, from several
// threads), and a counter (every serial). PostgreSQL runs on a throwaway
// cluster (scripts/pg-cluster), skipped when it is not installed.
//
//   build/<dir>/zeb_store_bench [--benchmark_filter=postgres]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <unistd.h>

#include "store/postgres_store.h"
#include "store/store.h"
#include "support/pg_cluster.h"

using namespace zebsrv;

namespace {

// The SQLite files' folder, removed at exit.
struct TempFolder {
    // Stays empty when the folder could not be made; the destructor then deletes nothing.
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/zebbench.XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Returns null on failure, with the reason in *skip for the benchmark to report. Only SQLite uses
// name; PostgreSQL gets its location from freshPgDatabase.
std::unique_ptr<Store> openBackend(bool postgres, const std::string &name, std::string *skip) {
    static TempFolder folder;
    std::string location, error;
    if (postgres) {
        std::string why;
        if (zebtest::freshPgDatabase(location, why) != zebtest::PgStatus::ok) {
            *skip = why;
            return nullptr;
        }
    } else {
        location = folder.path + "/" + name + ".db";
    }
    auto store = openStore(location, &error);
    if (!store) *skip = error;
    return store;
}

// One store per benchmark and backend, made once for all its threads.
struct Shared {
    // A failed opening also uses up the flag: it is not retried, and skip keeps the reason for
    // every later call.
    std::once_flag once;
    std::unique_ptr<Store> store;
    std::string skip;
    std::atomic<int64_t> serial{0};
};

// The values index slots in shared() and name the SQLite files (kGeneration gives 1.db), so a
// fourth one needs a larger array.
enum Setup { kUser, kGeneration, kCounter };

Shared &shared(bool postgres, Setup setup) {
    static Shared slots[2][3];
    Shared &s = slots[postgres][setup];
    // The benchmark threads arrive here together; one fills the slot while the others wait, so
    // none sees a half-made store.
    std::call_once(s.once, [&] {
        s.store = openBackend(postgres, std::to_string(setup), &s.skip);
        if (s.store && setup == kUser) s.store->addUser(UserRecord{"alice", "basic", "P="});
        if (s.store && setup == kGeneration) {
            AuthorizationRecord a;
            a.code = "BENCH";
            a.groupName = "G";
            // The last term, 1 << 30, is 1,073,741,824, far above the number of generations a run
            // records.
            a.terms = ActivationTerms{1, 1, 2030, 365, 1 << 30};
            s.store->addAuthorization(a);
        }
    });
    return s;
}

void findUser(benchmark::State &state, bool postgres) {
    Shared &s = shared(postgres, kUser);
    if (!s.store) {
        state.SkipWithError(s.skip.c_str());
        return;
    }
    // Local to each thread; only the store is shared.
    UserRecord u;
    for (auto _ : state)
        if (!s.store->findUser("alice", &u).ok()) state.SkipWithError("findUser failed");
}

void recordGeneration(benchmark::State &state, bool postgres) {
    Shared &s = shared(postgres, kGeneration);
    if (!s.store) {
        state.SkipWithError(s.skip.c_str());
        return;
    }
    // Every thread names the same code, which makes them contend for it.
    ActivationRecord a{"BENCH", 0, "ZGlnZXN0", "", "", ""};
    for (auto _ : state) {
        // The atomic increment gives each licence its own serial, across threads and repeated
        // runs: the store outlives a run, so the numbers must continue and not restart at 1.
        std::vector<LicenceRecord> l{LicenceRecord{++s.serial, "T1", std::string(230, 'L')}};
        if (!s.store->recordGeneration(a, l).ok()) state.SkipWithError("recordGeneration failed");
    }
}

void nextCounter(benchmark::State &state, bool postgres) {
    Shared &s = shared(postgres, kCounter);
    if (!s.store) {
        state.SkipWithError(s.skip.c_str());
        return;
    }
    int64_t v = 0;
    for (auto _ : state)
        if (!s.store->nextCounter("serial", &v).ok()) state.SkipWithError("nextCounter failed");
}

}  // namespace

// Wall time is used because waiting for the disk or the database server barely shows in the
// thread's CPU time.
BENCHMARK_CAPTURE(findUser, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(findUser, postgres, true)->UseRealTime();
// One thread gives the cost without contention, eight the cost with it, on the same store.
BENCHMARK_CAPTURE(recordGeneration, sqlite, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(recordGeneration, postgres, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(nextCounter, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(nextCounter, postgres, true)->UseRealTime();

BENCHMARK_MAIN();
