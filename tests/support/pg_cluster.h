// A throwaway PostgreSQL cluster for the tests, through scripts/pg-cluster:
// one per test process, started on first use (about half a second), with a
// fresh database for every test that asks, stopped and removed when the
// process exits. Should the process die without exiting, the script's
// watcher removes the cluster.
#pragma once

#include <string>

namespace zebtest {

enum class PgStatus { ok, absent, failed };

// Creates a fresh database in the process's cluster and stores its libpq
// URI. `absent` when this machine has no PostgreSQL binaries, `failed` when
// it has them but the cluster could not be made; `why` then says why.
PgStatus freshPgDatabase(std::string &uri, std::string &why);

// Stops the process's cluster now (it is also stopped at exit).
void stopPgCluster();

// Stops the cluster's server, ending every session, and starts it again on
// the same data; false (with a test failure) when that fails.
bool pausePgCluster();
bool resumePgCluster();

}  // namespace zebtest

// Declares `var` holding the URI of a fresh database; skips the test when
// PostgreSQL is not installed here, fails it when the cluster does not start.
#define ZEB_PG_DATABASE(var)                                                        \
    std::string var;                                                                \
    do {                                                                            \
        std::string why_;                                                           \
        switch (::zebtest::freshPgDatabase(var, why_)) {                            \
        case ::zebtest::PgStatus::ok: break;                                        \
        case ::zebtest::PgStatus::absent: GTEST_SKIP() << why_;                     \
        case ::zebtest::PgStatus::failed: FAIL() << why_;                           \
        }                                                                           \
    } while (0)
