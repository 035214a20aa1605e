// The PostgreSQL store: registered with the conformance suite, and what only
// it has (a shared server to lose, several servers creating one schema, a
// bounded pool).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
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

}  // namespace

ZEB_STORE_BACKEND("postgres", preparePostgres,
                  [](const std::string &location, std::string *error) {
                      return openPostgresStore(location, error);
                  });

namespace {

TEST(PostgresStore, SeveralServersCreateOneSchemaAtOnce) {
    ZEB_PG_DATABASE(uri);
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
    EXPECT_EQ(sql(uri, "SELECT count(*) FROM schema_version"), "1");
}

TEST(PostgresStore, ANewerSchemaIsRefused) {
    ZEB_PG_DATABASE(uri);
    std::string error;
    ASSERT_TRUE(openPostgresStore(uri, &error)) << error;
    sql(uri, "UPDATE schema_version SET version = 99");
    EXPECT_FALSE(openPostgresStore(uri, &error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

TEST(PostgresStore, ABrokenConnectionIsReplacedOnce) {
    ZEB_PG_DATABASE(uri);
    std::string error;
    auto store = openPostgresStore(uri, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->addUser(UserRecord{"alice", "basic", "P="}).ok());
    // The database server ends every session of the store: the next read
    // and the next write each run on a fresh connection.
    for (int round = 0; round < 2; ++round) {
        sql(uri, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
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

TEST(PostgresStore, ALostServerIsAFailureNotACrash) {
    ZEB_PG_DATABASE(uri);
    std::string error;
    auto store = openPostgresStore(uri, &error);
    ASSERT_TRUE(store) << error;
    AuthorizationRecord a{"CODE", "G", {}, {1, 1, 2030, 1, 1}, 0, "", "", 0};
    ASSERT_TRUE(store->addAuthorization(a).ok());
    zebtest::stopPgCluster();  // the next test of this process gets a new one

    int64_t n = 0;
    Status st = store->activationCount("CODE", &n);
    EXPECT_EQ(st.code, StoreCode::Unavailable) << st.message;
    EXPECT_FALSE(st.message.empty());
    st = store->recordGeneration(ActivationRecord{"CODE", 0, "", "", ""},
                                 {LicenceRecord{1, "T", "l"}});
    EXPECT_EQ(st.code, StoreCode::Unavailable) << st.message;
    EXPECT_FALSE(openPostgresStore(uri, &error));
    EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
}

TEST(PostgresStore, ALockHeldTooLongIsBusy) {
    ZEB_PG_DATABASE(uri);
    PostgresOptions options;
    options.lockTimeoutMs = 200;
    std::string error;
    auto store = openPostgresStore(uri, options, &error);
    ASSERT_TRUE(store) << error;
    AuthorizationRecord a{"CODE", "G", {}, {1, 1, 2030, 1, 5}, 0, "", "", 0};
    ASSERT_TRUE(store->addAuthorization(a).ok());

    // Another session holds the authorization's row.
    PGconn *holder = PQconnectdb(uri.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN"));
    PGresult *r = PQexec(holder, "SELECT 1 FROM authorizations FOR UPDATE");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
    Status st = store->recordGeneration(ActivationRecord{"CODE", 0, "", "", ""}, {});
    EXPECT_EQ(st.code, StoreCode::Busy) << st.message;
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);

    // Nothing was recorded, and the store goes on.
    st = store->recordGeneration(ActivationRecord{"CODE", 0, "", "", ""}, {});
    EXPECT_TRUE(st.ok()) << st.message;
    int64_t n = 0;
    ASSERT_TRUE(store->activationCount("CODE", &n).ok());
    EXPECT_EQ(n, 1);
}

TEST(PostgresStore, OneConnectionServesManyThreads) {
    ZEB_PG_DATABASE(uri);
    PostgresOptions options;
    options.maxConnections = 1;
    std::string error;
    auto store = openPostgresStore(uri, options, &error);
    ASSERT_TRUE(store) << error;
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
    EXPECT_EQ(sql(uri, "SELECT count(*) FROM pg_stat_activity"
                       " WHERE application_name = 'zebserver'"),
              "1");
    int64_t v = 0;
    ASSERT_TRUE(store->nextCounter("n", &v).ok());
    EXPECT_EQ(v, 161);
}

}  // namespace
