// The PostgreSQL store: registered with the conformance suite, and what only
// it has (a shared server to lose, several servers creating one schema, a
// bounded pool).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/store_backends.h"
#include "store/postgres_store.h"
#include "support/pg_cluster.h"

using namespace zebsrv;

namespace {

std::string preparePostgres(const std::string &, std::string *skipReason) {
    std::string uri, why;
    switch (zebtest::freshPgDatabase(uri, why)) {
    case zebtest::PgStatus::ok: return uri;
    case zebtest::PgStatus::absent: *skipReason = why; return "";
    case zebtest::PgStatus::failed: break;
    }
    ADD_FAILURE() << why;
    *skipReason = why;
    return "";
}

// Runs one statement of the test's own (not through the store).
std::string sql(const std::string &uri, const char *statement) {
    PGconn *c = PQconnectdb(uri.c_str());
    std::string value;
    if (PQstatus(c) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(c);
    } else {
        PGresult *r = PQexec(c, statement);
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
        else if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
            ADD_FAILURE() << statement << ": " << PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return value;
}

// Another session of the test's own that holds every authorization's row
// (SELECT ... FOR UPDATE in an open transaction) until release() or its end.
class RowHolder {
public:
    explicit RowHolder(const std::string &uri) : c_(PQconnectdb(uri.c_str())) {
        if (PQstatus(c_) != CONNECTION_OK) {
            ADD_FAILURE() << PQerrorMessage(c_);
            return;
        }
        PQclear(PQexec(c_, "BEGIN"));
        PGresult *r = PQexec(c_, "SELECT 1 FROM authorizations FOR UPDATE");
        holding_ = PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!holding_) ADD_FAILURE() << PQresultErrorMessage(r);
        PQclear(r);
    }
    ~RowHolder() {
        release();
        PQfinish(c_);
    }
    RowHolder(const RowHolder &) = delete;
    RowHolder &operator=(const RowHolder &) = delete;
    bool holding() const { return holding_; }
    void release() {
        if (holding_) PQclear(PQexec(c_, "ROLLBACK"));
        holding_ = false;
    }

private:
    PGconn *c_;
    bool holding_ = false;
};

}  // namespace

ZEB_STORE_BACKEND("postgres", preparePostgres,
                  [](const std::string &location, std::string *error) {
                      return openPostgresStore(location, error);
                  });

namespace {

// A fresh database per test, and stores opened on it.
class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        ZEB_PG_DATABASE(uri);
        uri_ = uri;
    }

    std::unique_ptr<Store> open(const PostgresOptions &options = {}) const {
        std::string error;
        auto store = openPostgresStore(uri_, options, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::string uri_;
};

TEST_F(PostgresStore, SeveralServersCreateOneSchemaAtOnce) {
    const std::string &uri = uri_;
    std::vector<std::unique_ptr<Store>> stores(8);
    std::vector<std::string> errors(stores.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stores.size(); ++i)
        threads.emplace_back([&, i] { stores[i] = openPostgresStore(uri, &errors[i]); });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < stores.size(); ++i) {
        ASSERT_TRUE(stores[i]) << errors[i];
        EXPECT_EQ(stores[i]->schemaVersion(), Store::kSchemaVersion);
    }
    EXPECT_EQ(sql(uri_, "SELECT count(*) FROM schema_version"), "1");
}

TEST_F(PostgresStore, ANewerSchemaIsRefused) {
    ASSERT_TRUE(open());
    sql(uri_, "UPDATE schema_version SET version = 99");
    std::string error;
    EXPECT_FALSE(openPostgresStore(uri_, &error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

// A database of version 2 (activations without their lock codes) is
// upgraded when opened: what it holds stays, and new activations keep theirs.
TEST_F(PostgresStore, AnUpgradeFromVersionTwoKeepsTheLockCodesFromThenOn) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        AuthorizationRecord r;
        r.code = "OLD";
        r.groupName = "G";
        r.terms.count = 5;
        ASSERT_TRUE(store->addAuthorization(r).ok());
        ASSERT_TRUE(store->recordGeneration(ActivationRecord{"OLD", 1, "d", "", "", "S0x1=0x9\n"},
                                            {LicenceRecord{1, "T", "l1"}})
                        .ok());
    }
    sql(uri_, "ALTER TABLE activations DROP COLUMN lock_codes");
    sql(uri_, "DELETE FROM schema_version");
    sql(uri_, "INSERT INTO schema_version(version) VALUES(2)");

    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), Store::kSchemaVersion);
    ASSERT_TRUE(store->recordGeneration(ActivationRecord{"OLD", 2, "d", "", "", "S0x1=0xa\n"},
                                        {LicenceRecord{2, "T", "l2"}})
                    .ok());
    std::vector<ActivationRecord> kept;
    ASSERT_TRUE(store->activations("OLD", &kept).ok());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].lockCodes, "");
    EXPECT_EQ(kept[1].lockCodes, "S0x1=0xa\n");
    int64_t total = -1, inGroup = -1;
    ASSERT_TRUE(store->licenceCounts("G", &total, &inGroup).ok());
    EXPECT_EQ(total, 2);
    store.reset();
    ASSERT_TRUE(open()) << "opening again changes nothing";
    EXPECT_EQ(sql(uri_, "SELECT max(version) FROM schema_version"), "3");
}

TEST_F(PostgresStore, ABrokenConnectionIsReplacedOnce) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->addUser(UserRecord{"alice", "basic", "P="}).ok());
    // The database server ends every session of the store: the next read
    // and the next write each run on a fresh connection.
    for (int round = 0; round < 2; ++round) {
        sql(uri_, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                 " WHERE application_name = 'zebserver'");
        UserRecord u;
        Status st = round == 0 ? store->findUser("alice", &u)
                               : store->addUser(UserRecord{"bob", "basic", "P="});
        EXPECT_TRUE(st.ok()) << st.message;
    }
    std::vector<UserRecord> users;
    ASSERT_TRUE(store->listUsers(&users).ok());
    EXPECT_EQ(users.size(), 2u);
}

TEST_F(PostgresStore, ALostServerIsAFailureNotACrash) {
    auto store = open();
    ASSERT_TRUE(store);
    AuthorizationRecord a{"CODE", "G", {}, {1, 1, 2030, 1, 1}, 0, "", "", 0};
    ASSERT_TRUE(store->addAuthorization(a).ok());
    zebtest::stopPgCluster();  // the next test of this process gets a new one

    int64_t n = 0;
    Status st = store->activationCount("CODE", &n);
    EXPECT_EQ(st.code, StoreCode::Unavailable) << st.message;
    EXPECT_FALSE(st.message.empty());
    st = store->recordGeneration(ActivationRecord{"CODE", 0, "", "", "", ""},
                                 {LicenceRecord{1, "T", "l"}});
    EXPECT_EQ(st.code, StoreCode::Unavailable) << st.message;
    std::string error;
    EXPECT_FALSE(openPostgresStore(uri_, &error));
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
}

TEST_F(PostgresStore, ALockHeldTooLongIsBusy) {
    PostgresOptions options;
    options.lockTimeoutMs = 200;
    auto store = open(options);
    ASSERT_TRUE(store);
    AuthorizationRecord a{"CODE", "G", {}, {1, 1, 2030, 1, 5}, 0, "", "", 0};
    ASSERT_TRUE(store->addAuthorization(a).ok());

    // Another session holds the authorization's row.
    RowHolder holder(uri_);
    ASSERT_TRUE(holder.holding());
    Status st = store->recordGeneration(ActivationRecord{"CODE", 0, "", "", "", ""}, {});
    EXPECT_EQ(st.code, StoreCode::Busy) << st.message;
    holder.release();

    // Nothing was recorded, and the store goes on.
    st = store->recordGeneration(ActivationRecord{"CODE", 0, "", "", "", ""}, {});
    EXPECT_TRUE(st.ok()) << st.message;
    int64_t n = 0;
    ASSERT_TRUE(store->activationCount("CODE", &n).ok());
    EXPECT_EQ(n, 1);
}

TEST_F(PostgresStore, GuessedNamesLeaveNoRowsBehind) {
    auto store = open();
    ASSERT_TRUE(store);
    const LockoutPolicy policy;
    const int64_t t0 = 1000000;
    int64_t until = 0;
    ASSERT_TRUE(store->recordFailedProof("guess-a", t0, policy, &until).ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->recordFailedProof("guess-b", t0, policy, &until).ok());
    EXPECT_EQ(until, t0 + 300);
    // Later, one more failure: the stale failures and the run-out lock of
    // the other names go; this name's failure and row stay.
    ASSERT_TRUE(store->recordFailedProof("guess-c", t0 + 1000, policy, &until).ok());
    EXPECT_EQ(sql(uri_, "SELECT count(*) FROM failed_proofs"), "1");
    EXPECT_EQ(sql(uri_, "SELECT count(*) FROM locks"), "1");
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(store->recordFailedProof("guess-c", t0 + 1001, policy, &until).ok());
    EXPECT_EQ(until, t0 + 1001 + 300) << "its own failures still count";
}

// A store opened for twelve callers gives each a connection: twelve
// generations waiting on one locked row hold twelve connections at once
// (a pool of eight would keep the last four, and every other call, waiting
// for one until the row is free).
TEST_F(PostgresStore, APoolForTwelveCallersHasAConnectionForEach) {
    std::string error;
    auto store = openPostgresStore(uri_, &error, 12);
    ASSERT_TRUE(store) << error;
    AuthorizationRecord a{"CODE", "G", {}, {1, 1, 2030, 1, 20}, 0, "", "", 0};
    ASSERT_TRUE(store->addAuthorization(a).ok());

    RowHolder holder(uri_);
    ASSERT_TRUE(holder.holding());
    std::atomic<int> recorded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            if (store->recordGeneration(ActivationRecord{"CODE", 0, "", "", "", ""}, {}).ok()) ++recorded;
        });
    // Until all twelve wait on the row (the store's lock wait is 10 s).
    std::string waiting;
    for (int i = 0; i < 160 && waiting != "12"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waiting = sql(uri_, "SELECT count(*) FROM pg_stat_activity"
                           " WHERE application_name = 'zebserver' AND wait_event_type = 'Lock'");
    }
    EXPECT_EQ(waiting, "12");
    holder.release();
    for (auto &t : threads) t.join();
    EXPECT_EQ(recorded, 12);
    EXPECT_EQ(sql(uri_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zebserver'"), "12");
}

TEST_F(PostgresStore, OneConnectionServesManyThreads) {
    PostgresOptions options;
    options.maxConnections = 1;
    auto store = open(options);
    ASSERT_TRUE(store);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                int64_t v = 0;
                if (!store->nextCounter("n", &v).ok()) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sql(uri_, "SELECT count(*) FROM pg_stat_activity"
                       " WHERE application_name = 'zebserver'"),
              "1");
    int64_t v = 0;
    ASSERT_TRUE(store->nextCounter("n", &v).ok());
    EXPECT_EQ(v, 161);
}

}  // namespace
