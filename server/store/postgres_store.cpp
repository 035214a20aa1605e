// The PostgreSQL store: a pool of libpq connections, each preparing the
// statements it runs; see postgres_store.h for the contract of connections,
// transactions and connection loss.
#include "store/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace zebsrv {

namespace {

// Taken inside the schema's transaction so that servers starting at once on
// one empty database create the schema once ("zebs").
const int64_t kSchemaLockKey = 2053465715;

const char *const kNoSuchAuthorization = "no such authorization";

// Version 1. Every text of a caller is bytea (see the header).
const char *const kSchemaV1[] = {
    "CREATE TABLE users(name bytea PRIMARY KEY, authn_type bytea NOT NULL, p bytea NOT NULL)",
    "CREATE TABLE failed_proofs(name bytea NOT NULL, at bigint NOT NULL)",
    "CREATE INDEX failed_proofs_name ON failed_proofs(name)",
    "CREATE INDEX failed_proofs_at ON failed_proofs(at)",
    // One row per name that ever failed: the row the bookkeeping locks;
    // until is 0 when the name is not locked.
    "CREATE TABLE locks(name bytea PRIMARY KEY, until bigint NOT NULL)",
    "CREATE TABLE signing_key(id integer PRIMARY KEY CHECK (id = 1), key bytea NOT NULL)",
    "CREATE TABLE counters(name bytea PRIMARY KEY, value bigint NOT NULL)",
    "CREATE TABLE authorizations(seq bigint GENERATED ALWAYS AS IDENTITY UNIQUE,"
    " code bytea PRIMARY KEY, group_name bytea NOT NULL, templates bytea NOT NULL,"
    " start_day integer NOT NULL, start_month integer NOT NULL, start_year integer NOT NULL,"
    " duration_days integer NOT NULL, activation_count integer NOT NULL,"
    " protection_type integer NOT NULL, comment bytea NOT NULL, customer_ref bytea NOT NULL,"
    " created_at bigint NOT NULL, activations_used integer NOT NULL DEFAULT 0)",
    "CREATE INDEX authorizations_customer ON authorizations(customer_ref, seq)",
    "CREATE TABLE activations(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " code bytea NOT NULL REFERENCES authorizations(code), created_at bigint NOT NULL,"
    " lock_digest bytea NOT NULL, comment bytea NOT NULL, customer_ref bytea NOT NULL)",
    "CREATE INDEX activations_code ON activations(code)",
    "CREATE TABLE licences(serial bigint PRIMARY KEY, code bytea NOT NULL,"
    " group_name bytea NOT NULL, template_name bytea NOT NULL, licence bytea NOT NULL,"
    " activation_id bigint NOT NULL REFERENCES activations(id))",
    "CREATE INDEX licences_group ON licences(group_name)",
};

// Version 3: each activation keeps its lock codes (none known for those
// recorded before).
const char *const kSchemaV3[] = {
    "ALTER TABLE activations ADD COLUMN lock_codes bytea NOT NULL DEFAULT ''::bytea",
};

// The prepared statements. Parameter kinds: b a text (bytea, binary), n a
// number (bigint, decimal text).
enum Stmt {
    kSchemaLock,
    kSchemaVersionTable,
    kGetSchemaVersion,
    kPutSchemaVersion,
    kAddUser,
    kFindUser,
    kRemoveUser,
    kListUsers,
    kRemoveFailures,
    kRemoveLock,
    kLockedUntil,
    kLockName,
    kForgetOldFailures,
    kForgetRunOutLocks,
    kAddFailure,
    kCountFailures,
    kSetLock,
    kAddSigningKey,
    kGetSigningKey,
    kNextCounter,
    kAddAuthorization,
    kFindAuthorization,
    kListPage,
    kCountCustomer,
    kUseActivation,
    kFindCode,
    kAddActivation,
    kAddLicence,
    kLicenceCounts,
    kActivationCount,
    kListActivations,
    kStmtCount
};

struct StmtText {
    const char *sql;
    const char *kinds;
};

const StmtText kStatements[kStmtCount] = {
    {"SELECT pg_advisory_xact_lock($1)", "n"},
    {"CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL)", ""},
    {"SELECT max(version) FROM schema_version", ""},
    {"INSERT INTO schema_version(version) VALUES($1)", "n"},
    {"INSERT INTO users(name, authn_type, p) VALUES($1, $2, $3)", "bbb"},
    {"SELECT name, authn_type, p FROM users WHERE name = $1", "b"},
    {"DELETE FROM users WHERE name = $1 RETURNING name", "b"},
    {"SELECT name, authn_type, p FROM users ORDER BY name", ""},
    {"DELETE FROM failed_proofs WHERE name = $1", "b"},
    {"DELETE FROM locks WHERE name = $1", "b"},
    {"SELECT until FROM locks WHERE name = $1 AND until > $2", "bn"},
    {"INSERT INTO locks(name, until) VALUES($1, 0)"
     " ON CONFLICT(name) DO UPDATE SET until = locks.until RETURNING until",
     "b"},
    // Stale rows of every name go, so that guessed names cannot fill the
    // database; rows that another call holds are left for a later one.
    {"DELETE FROM failed_proofs WHERE ctid IN"
     " (SELECT ctid FROM failed_proofs WHERE at <= $1 FOR UPDATE SKIP LOCKED)",
     "n"},
    {"DELETE FROM locks WHERE name IN (SELECT name FROM locks"
     " WHERE until <= $2 AND name <> $1 FOR UPDATE SKIP LOCKED)",
     "bn"},
    {"INSERT INTO failed_proofs(name, at) VALUES($1, $2)", "bn"},
    // Within the window only: a stale row that another call is deleting is
    // still visible here.
    {"SELECT count(*) FROM failed_proofs WHERE name = $1 AND at > $2", "bn"},
    {"UPDATE locks SET until = $2 WHERE name = $1", "bn"},
    {"INSERT INTO signing_key(id, key) VALUES(1, $1) ON CONFLICT(id) DO NOTHING", "b"},
    {"SELECT key FROM signing_key WHERE id = 1", ""},
    {"INSERT INTO counters(name, value) VALUES($1, 1)"
     " ON CONFLICT(name) DO UPDATE SET value = counters.value + 1 RETURNING value",
     "b"},
    {"INSERT INTO authorizations(code, group_name, templates, start_day, start_month,"
     " start_year, duration_days, activation_count, protection_type, comment, customer_ref,"
     " created_at) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
     "bbbnnnnnnbbn"},
    {"SELECT code, group_name, templates, start_day, start_month, start_year, duration_days,"
     " activation_count, protection_type, comment, customer_ref, created_at"
     " FROM authorizations WHERE code = $1",
     "b"},
    {"SELECT code FROM authorizations WHERE customer_ref = $1 ORDER BY seq LIMIT $2 OFFSET $3",
     "bnn"},
    {"SELECT count(*) FROM authorizations WHERE customer_ref = $1", "b"},
    // Under READ COMMITTED a concurrent UPDATE of the row waits for this
    // one's COMMIT and then tests the condition again on the new row.
    {"UPDATE authorizations SET activations_used = activations_used + 1"
     " WHERE code = $1 AND activations_used < activation_count RETURNING group_name",
     "b"},
    {"SELECT 1 FROM authorizations WHERE code = $1", "b"},
    {"INSERT INTO activations(code, created_at, lock_digest, comment, customer_ref, lock_codes)"
     " VALUES($1, $2, $3, $4, $5, $6) RETURNING id",
     "bnbbbb"},
    {"INSERT INTO licences(serial, code, group_name, template_name, licence, activation_id)"
     " VALUES($1, $2, $3, $4, $5, $6)",
     "nbbbbn"},
    {"SELECT count(*), count(*) FILTER (WHERE group_name = $1) FROM licences", "b"},
    {"SELECT activations_used FROM authorizations WHERE code = $1", "b"},
    {"SELECT created_at, lock_digest, comment, customer_ref, lock_codes FROM activations"
     " WHERE code = $1 ORDER BY id",
     "b"},
};

// Type numbers of the parameters and results in use (pg_type).
const Oid kByteaOid = 17, kInt8Oid = 20;

struct Param {
    std::string value;
    bool binary;
};
Param text(const std::string &bytes) { return Param{bytes, true}; }
Param number(int64_t n) { return Param{std::to_string(n), false}; }

Status failure(StoreCode code, std::string message) { return Status{code, std::move(message)}; }

// One result, cleared on every path; every value comes in binary.
class Result {
public:
    Result() = default;
    explicit Result(PGresult *r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(Result &&o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Result &operator=(Result &&o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }

    int rows() const { return r_ ? PQntuples(r_) : 0; }
    std::string bytes(int row, int col) const {
        size_t n = static_cast<size_t>(PQgetlength(r_, row, col));
        return std::string(PQgetvalue(r_, row, col), n);
    }
    // An integer column of any width; 0 for NULL.
    int64_t integer(int row, int col) const {
        if (PQgetisnull(r_, row, col)) return 0;
        const auto *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r_, row, col));
        int n = PQgetlength(r_, row, col);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        // Sign-extend from the column's width.
        if (n > 0 && n < 8 && (p[0] & 0x80)) v |= ~uint64_t{0} << (8 * n);
        return static_cast<int64_t>(v);
    }
    PGresult *raw() const { return r_; }

private:
    PGresult *r_ = nullptr;
};

void silentNotices(void *, const char *) {}

// The first line of a libpq message.
std::string firstLine(const char *message) {
    std::string m = message ? message : "";
    size_t nl = m.find('\n');
    if (nl != std::string::npos) m.erase(nl);
    return m;
}

// One libpq connection and the statements prepared on it. Used by one
// thread at a time (the pool hands it out).
class Connection {
public:
    explicit Connection(PGconn *pg) : pg_(pg) {}
    ~Connection() { PQfinish(pg_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool lost() const { return lost_; }
    // Whether the last failure was a serialisation failure or deadlock,
    // after which the whole transaction may be run again.
    bool conflicted() const { return conflicted_; }
    bool commitSent() const { return commitSent_; }
    void startCall() { commitSent_ = conflicted_ = false; }

    Status setUp(int lockTimeoutMs) {
        PQsetNoticeProcessor(pg_, silentNotices, nullptr);
        return command("SELECT set_config('lock_timeout', $1, false)", {number(lockTimeoutMs)});
    }

    // Runs a prepared statement; `out` receives its rows.
    Status exec(Stmt s, std::initializer_list<Param> params, const char *what,
                Result *out = nullptr) {
        if (params.size() != std::strlen(kStatements[s].kinds))
            return failure(StoreCode::Failed, std::string(what) + ": wrong number of parameters");
        if (!prepared_[s]) {
            // Prepared on first use: the schema's own statements run before
            // the tables of the others exist.
            std::vector<Oid> types;
            for (const char *k = kStatements[s].kinds; *k; ++k)
                types.push_back(*k == 'b' ? kByteaOid : kInt8Oid);
            Result p(PQprepare(pg_, statementName(s).c_str(), kStatements[s].sql,
                               static_cast<int>(types.size()), types.data()));
            Status st = check(p, what);
            if (!st.ok()) return st;
            prepared_[s] = true;
        }
        Bound b(params);
        Result r(PQexecPrepared(pg_, statementName(s).c_str(), b.count(), b.values.data(),
                                b.lengths.data(), b.formats.data(), 1));
        Status st = check(r, what);
        if (st.ok() && out) *out = std::move(r);
        return st;
    }

    // The same for a statement that must find a row: NotFound with
    // `missing` when it finds none.
    Status execRow(Stmt s, std::initializer_list<Param> params, const char *what,
                   const char *missing, Result *out) {
        Status st = exec(s, params, what, out);
        if (st.ok() && out->rows() == 0) return failure(StoreCode::NotFound, missing);
        return st;
    }

    // One fixed statement of ours (BEGIN, COMMIT, the schema's DDL), sent
    // with the extended protocol, which takes one statement only.
    Status command(const char *sql, std::initializer_list<Param> params = {}) {
        if (std::strcmp(sql, "COMMIT") == 0) commitSent_ = true;
        Bound b(params);
        Result r(PQexecParams(pg_, sql, b.count(), nullptr, b.values.data(), b.lengths.data(),
                              b.formats.data(), 1));
        return check(r, sql);
    }

private:
    struct Bound {
        explicit Bound(std::initializer_list<Param> params) {
            for (const Param &p : params) {
                values.push_back(p.value.data());
                lengths.push_back(static_cast<int>(p.value.size()));
                formats.push_back(p.binary ? 1 : 0);
            }
        }
        int count() const { return static_cast<int>(values.size()); }
        std::vector<const char *> values;
        std::vector<int> lengths, formats;
    };

    static std::string statementName(int i) { return "z" + std::to_string(i); }

    // A failed result, classed by its SQLSTATE. Only the primary message is
    // kept: the detail may quote a row's values.
    Status check(const Result &r, const char *what) {
        PGresult *res = r.raw();
        ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Status::success();
        const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        const char *primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string message = std::string(what) + ": " +
                              (primary ? std::string(primary) : firstLine(PQerrorMessage(pg_)));
        std::string code = state ? state : "";
        // An error without SQLSTATE is libpq's own: the connection broke
        // (libpq may not have marked it bad yet) or cannot be trusted.
        if (PQstatus(pg_) == CONNECTION_BAD || code.empty() || code.rfind("08", 0) == 0 ||
            code == "57P01" || code == "57P02" || code == "57P03") {
            lost_ = true;
            return failure(StoreCode::Unavailable, "connection to the database lost: " + message);
        }
        if (code == "23505") return failure(StoreCode::Exists, message);
        if (code == "40001" || code == "40P01") {
            conflicted_ = true;
            return failure(StoreCode::Busy, message);
        }
        if (code == "55P03") return failure(StoreCode::Busy, message);
        return failure(StoreCode::Failed, message);
    }

    PGconn *pg_;
    bool lost_ = false;
    bool conflicted_ = false;
    bool commitSent_ = false;
    bool prepared_[kStmtCount] = {};
};

Status connect(const std::string &uri, const PostgresOptions &options,
               std::unique_ptr<Connection> *out) {
    // The URI is expanded last, so that what it names wins over our defaults.
    // Over TCP, keepalives find a silently lost server within about a minute.
    std::string timeout = std::to_string(options.connectTimeoutSeconds);
    const char *keys[] = {"connect_timeout", "application_name", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "dbname", nullptr};
    const char *values[] = {timeout.c_str(), "zebserver", "30", "10", "3", uri.c_str(), nullptr};
    PGconn *pg = PQconnectdbParams(keys, values, 1);
    if (pg == nullptr)
        return failure(StoreCode::Unavailable, "cannot connect to the database: out of memory");
    auto c = std::make_unique<Connection>(pg);
    if (PQstatus(pg) != CONNECTION_OK)
        return failure(StoreCode::Unavailable,
                       "cannot connect to the database: " + firstLine(PQerrorMessage(pg)));
    Status st = c->setUp(options.lockTimeoutMs);
    if (!st.ok()) return st;
    *out = std::move(c);
    return Status::success();
}

class PostgresStore final : public Store {
public:
    PostgresStore(std::string uri, const PostgresOptions &options)
        : uri_(std::move(uri)), options_(options) {
        if (options_.maxConnections < 1) options_.maxConnections = 1;
    }

    // Creates or checks the schema, on a first connection that then stays
    // in the pool.
    Status initialise() {
        return run(kWrite, [this](Connection &c) -> Status {
            Status st = c.exec(kSchemaLock, {number(kSchemaLockKey)}, "schema lock");
            if (st.ok()) st = c.exec(kSchemaVersionTable, {}, "schema version");
            Result r;
            if (st.ok()) st = c.exec(kGetSchemaVersion, {}, "schema version", &r);
            if (!st.ok()) return st;
            int64_t version = r.integer(0, 0);  // 0: a new database
            if (version > kSchemaVersion)
                return failure(StoreCode::Failed,
                               "the database has schema version " + std::to_string(version) +
                                   ", newer than this server's " + std::to_string(kSchemaVersion));
            if (version == 0) {
                for (const char *sql : kSchemaV1)
                    if (!(st = c.command(sql)).ok()) return st;
                for (const char *sql : kSchemaV3)
                    if (!(st = c.command(sql)).ok()) return st;
                st = c.exec(kPutSchemaVersion, {number(kSchemaVersion)}, "schema version");
                if (!st.ok()) return st;
                version = kSchemaVersion;
            }
            // Version 2 keeps the licence counts in the SQLite store; here
            // nothing changes but the number.
            if (version == 1) {
                st = c.exec(kPutSchemaVersion, {number(2)}, "schema version");
                if (!st.ok()) return st;
                version = 2;
            }
            if (version == 2) {
                for (const char *sql : kSchemaV3)
                    if (!(st = c.command(sql)).ok()) return st;
                st = c.exec(kPutSchemaVersion, {number(3)}, "schema version");
                if (!st.ok()) return st;
                version = 3;
            }
            // Later versions upgrade here, step by step.
            version_ = static_cast<int>(version);
            return Status::success();
        });
    }

    int schemaVersion() override { return version_; }

    Status addUser(const UserRecord &u) override {
        return run(kWrite, [&](Connection &c) {
            return c.exec(kAddUser, {text(u.name), text(u.authnType), text(u.p)}, "add user");
        });
    }

    Status findUser(const std::string &name, UserRecord *out) override {
        return run(kRead, [&](Connection &c) {
            Result r;
            Status st = c.execRow(kFindUser, {text(name)}, "find user", "no such user", &r);
            if (!st.ok()) return st;
            *out = UserRecord{r.bytes(0, 0), r.bytes(0, 1), r.bytes(0, 2)};
            return st;
        });
    }

    Status removeUser(const std::string &name) override {
        return run(kWrite, [&](Connection &c) {
            Result r;
            Status st = c.execRow(kRemoveUser, {text(name)}, "remove user", "no such user", &r);
            if (st.ok()) st = c.exec(kRemoveFailures, {text(name)}, "remove user");
            if (st.ok()) st = c.exec(kRemoveLock, {text(name)}, "remove user");
            return st;
        });
    }

    Status listUsers(std::vector<UserRecord> *out) override {
        return run(kRead, [&](Connection &c) {
            Result r;
            Status st = c.exec(kListUsers, {}, "list users", &r);
            out->clear();
            for (int i = 0; st.ok() && i < r.rows(); ++i)
                out->push_back(UserRecord{r.bytes(i, 0), r.bytes(i, 1), r.bytes(i, 2)});
            return st;
        });
    }

    Status lockedUntil(const std::string &name, int64_t now, int64_t *until) override {
        *until = 0;
        return run(kRead, [&](Connection &c) {
            Result r;
            Status st = c.exec(kLockedUntil, {text(name), number(now)}, "lockout", &r);
            if (st.ok() && r.rows() > 0) *until = r.integer(0, 0);
            return st;
        });
    }

    Status recordFailedProof(const std::string &name, int64_t now, const LockoutPolicy &policy,
                             int64_t *lockedUntil) override {
        *lockedUntil = 0;
        int64_t until = 0;
        Status st = run(kWrite, [&](Connection &c) {
            until = 0;
            // The name's row, locked until the end of the transaction.
            Status s = c.exec(kLockName, {text(name)}, "failed proof");
            if (s.ok())
                s = c.exec(kForgetOldFailures, {number(now - policy.windowSeconds)}, "failed proof");
            if (s.ok()) s = c.exec(kForgetRunOutLocks, {text(name), number(now)}, "failed proof");
            if (s.ok()) s = c.exec(kAddFailure, {text(name), number(now)}, "failed proof");
            Result r;
            if (s.ok())
                s = c.exec(kCountFailures, {text(name), number(now - policy.windowSeconds)},
                           "failed proof", &r);
            if (!s.ok() || r.integer(0, 0) < policy.maxFailures) return s;
            s = c.exec(kSetLock, {text(name), number(now + policy.lockSeconds)}, "lock user");
            if (s.ok()) s = c.exec(kRemoveFailures, {text(name)}, "lock user");
            if (s.ok()) until = now + policy.lockSeconds;
            return s;
        });
        if (st.ok()) *lockedUntil = until;
        return st;
    }

    Status recordGoodProof(const std::string &name) override {
        return run(kWrite, [&](Connection &c) {
            return c.exec(kRemoveFailures, {text(name)}, "good proof");
        });
    }

    Status signingKey(const std::string &candidate, std::string *stored) override {
        std::string key;
        // An empty candidate only reads.
        Status st = run(candidate.empty() ? kRead : kWrite, [&](Connection &c) {
            Status s;
            if (!candidate.empty()) s = c.exec(kAddSigningKey, {text(candidate)}, "signing key");
            Result r;
            if (s.ok()) s = c.execRow(kGetSigningKey, {}, "signing key", "no signing key", &r);
            if (s.ok()) key = r.bytes(0, 0);
            return s;
        });
        if (st.ok()) *stored = key;
        return st;
    }

    Status nextCounter(const std::string &name, int64_t *value) override {
        int64_t v = 0;
        Status st = run(kWrite, [&](Connection &c) {
            Result r;
            Status s = c.exec(kNextCounter, {text(name)}, "counter", &r);
            if (s.ok()) v = r.integer(0, 0);
            return s;
        });
        if (st.ok()) *value = v;
        return st;
    }

    Status addAuthorization(const AuthorizationRecord &a) override {
        return run(kWrite, [&](Connection &c) {
            return c.exec(kAddAuthorization,
                          {text(a.code), text(a.groupName), text(encodeTemplates(a.templates)),
                           number(a.terms.day), number(a.terms.month), number(a.terms.year),
                           number(a.terms.durationDays), number(a.terms.count),
                           number(a.protectionType), text(a.comment), text(a.customerRef),
                           number(a.createdAt)},
                          "add authorization");
        });
    }

    Status findAuthorization(const std::string &code, AuthorizationRecord *out) override {
        return run(kRead, [&](Connection &c) {
            Result r;
            Status st = c.execRow(kFindAuthorization, {text(code)}, "find authorization",
                                  kNoSuchAuthorization, &r);
            if (!st.ok()) return st;
            AuthorizationRecord a;
            a.code = r.bytes(0, 0);
            a.groupName = r.bytes(0, 1);
            if (!decodeTemplates(r.bytes(0, 2), &a.templates))
                return failure(StoreCode::Failed, "find authorization: unreadable templates");
            a.terms.day = static_cast<int>(r.integer(0, 3));
            a.terms.month = static_cast<int>(r.integer(0, 4));
            a.terms.year = static_cast<int>(r.integer(0, 5));
            a.terms.durationDays = static_cast<int>(r.integer(0, 6));
            a.terms.count = static_cast<int>(r.integer(0, 7));
            a.protectionType = static_cast<int>(r.integer(0, 8));
            a.comment = r.bytes(0, 9);
            a.customerRef = r.bytes(0, 10);
            a.createdAt = r.integer(0, 11);
            *out = std::move(a);
            return st;
        });
    }

    Status listAuthorizations(const std::string &customerRef, int index, int max,
                              std::vector<std::string> *codes, int64_t *total) override {
        std::vector<std::string> page;
        int64_t all = 0;
        // One snapshot for the page and the total.
        Status st = run(kSnapshot, [&](Connection &c) {
            page.clear();
            Result r, n;
            Status s = c.exec(kListPage,
                              {text(customerRef), number(max < 0 ? 0 : max),
                               number(index < 0 ? 0 : index)},
                              "list authorizations", &r);
            if (s.ok()) s = c.exec(kCountCustomer, {text(customerRef)}, "list authorizations", &n);
            if (!s.ok()) return s;
            for (int i = 0; i < r.rows(); ++i) page.push_back(r.bytes(i, 0));
            all = n.integer(0, 0);
            return s;
        });
        codes->clear();
        if (st.ok()) {
            *codes = std::move(page);
            *total = all;
        }
        return st;
    }

    Status recordGeneration(const ActivationRecord &a,
                            const std::vector<LicenceRecord> &licences) override {
        return run(kWrite, [&](Connection &c) {
            // One conditional UPDATE takes an activation and locks the
            // authorization's row until COMMIT: every other generation for
            // this code, on any server, waits for it.
            Result used, id;
            Status st = c.exec(kUseActivation, {text(a.code)}, "generation", &used);
            if (!st.ok()) return st;
            if (used.rows() == 0) {
                Result found;
                st = c.execRow(kFindCode, {text(a.code)}, "generation", kNoSuchAuthorization,
                               &found);
                return st.ok() ? failure(StoreCode::LimitReached, "no activation left") : st;
            }
            std::string group = used.bytes(0, 0);
            st = c.exec(kAddActivation,
                        {text(a.code), number(a.createdAt), text(a.lockDigest), text(a.comment),
                         text(a.customerRef), text(a.lockCodes)},
                        "generation", &id);
            for (size_t i = 0; st.ok() && i < licences.size(); ++i) {
                const LicenceRecord &l = licences[i];
                st = c.exec(kAddLicence,
                            {number(l.serial), text(a.code), text(group), text(l.templateName),
                             text(l.licence), number(id.integer(0, 0))},
                            "generation");
            }
            return st;
        });
    }

    Status licenceCounts(const std::string &group, int64_t *total, int64_t *inGroup) override {
        return run(kRead, [&](Connection &c) {
            Result r;
            Status st = c.exec(kLicenceCounts, {text(group)}, "licence count", &r);
            if (st.ok()) {
                *total = r.integer(0, 0);
                *inGroup = r.integer(0, 1);
            }
            return st;
        });
    }

    Status activationCount(const std::string &code, int64_t *count) override {
        return run(kRead, [&](Connection &c) {
            Result r;
            Status st = c.execRow(kActivationCount, {text(code)}, "activation count",
                                  kNoSuchAuthorization, &r);
            if (st.ok()) *count = r.integer(0, 0);
            return st;
        });
    }

    Status activations(const std::string &code, std::vector<ActivationRecord> *out) override {
        std::vector<ActivationRecord> all;
        Status st = run(kRead, [&](Connection &c) {
            all.clear();
            Result r;
            Status s = c.exec(kListActivations, {text(code)}, "activations", &r);
            for (int i = 0; s.ok() && i < r.rows(); ++i)
                all.push_back(ActivationRecord{code, r.integer(i, 0), r.bytes(i, 1), r.bytes(i, 2), r.bytes(i, 3),
                                               r.bytes(i, 4)});
            return s;
        });
        *out = st.ok() ? std::move(all) : std::vector<ActivationRecord>();
        return st;
    }

private:
    static constexpr int kConflictRetries = 3;

    // How a call runs: statements on their own (reads of one statement), one
    // transaction that writes, or one snapshot for several reads.
    enum Kind { kRead, kWrite, kSnapshot };

    // Runs body on a pooled connection, in a transaction unless kRead
    // (rolled back unless body succeeds), with the retries the header
    // describes.
    Status run(Kind kind, const std::function<Status(Connection &)> &body) {
        const bool transaction = kind != kRead;
        int reconnects = 0, conflicts = 0;
        for (;;) {
            std::unique_ptr<Connection> c;
            Status st = acquire(&c);
            if (!st.ok()) return st;
            c->startCall();
            if (transaction)
                st = c->command(kind == kSnapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                                  : "BEGIN");
            if (st.ok()) st = body(*c);
            if (transaction && !c->lost()) {
                if (st.ok()) st = c->command("COMMIT");
                else c->command("ROLLBACK");
            }
            bool lost = c->lost(), conflicted = c->conflicted(), committing = c->commitSent();
            release(std::move(c));
            if (st.ok()) return st;
            if (lost && committing)
                return failure(StoreCode::Unavailable,
                               st.message + " (during COMMIT: the change may or may not be stored)");
            if (lost && reconnects++ == 0) continue;
            if (conflicted && conflicts++ < kConflictRetries) continue;
            return st;
        }
    }

    // An idle connection, or a new one while fewer than the maximum are
    // open, or the next one given back.
    Status acquire(std::unique_ptr<Connection> *out) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !idle_.empty() || open_ < options_.maxConnections; });
        if (!idle_.empty()) {
            *out = std::move(idle_.back());
            idle_.pop_back();
            return Status::success();
        }
        ++open_;
        lock.unlock();
        Status st = connect(uri_, options_, out);
        if (!st.ok()) {
            lock.lock();
            --open_;
            cv_.notify_one();
        }
        return st;
    }

    // A broken connection is closed, not pooled.
    void release(std::unique_ptr<Connection> c) {
        bool broken = c->lost();
        if (broken) c.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken) --open_;
        else idle_.push_back(std::move(c));
        cv_.notify_one();
    }

    std::string uri_;
    PostgresOptions options_;
    int version_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string &uri, const PostgresOptions &options,
                                         std::string *error) {
    auto store = std::make_unique<PostgresStore>(uri, options);
    Status st = store->initialise();
    if (!st.ok()) {
        *error = st.message;
        return nullptr;
    }
    return store;
}

std::unique_ptr<Store> openPostgresStore(const std::string &uri, std::string *error, int callers) {
    // At most 64: a database allows only so many sessions (100 by default),
    // and a connection it refuses fails its call instead of waiting.
    PostgresOptions options;
    options.maxConnections = std::clamp(callers, options.maxConnections, 64);
    return openPostgresStore(uri, options, error);
}

}  // namespace zebsrv
