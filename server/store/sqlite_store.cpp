// The SQLite store: a small pool of connections per Store object (one for
// ":memory:"), each used by one thread at a time and keeping its prepared
// statements; in WAL mode readers on their own connections run at once.
// The writes of one object queue on a mutex; writers of other objects or of
// other processes on one file are kept apart by SQLite's own locks (every
// write transaction is BEGIN IMMEDIATE, waited for up to the busy time-out).
#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace zebsrv {

namespace {

// Given to sqlite3_busy_timeout on each connection: a call that finds the file locked keeps trying
// for up to five seconds before SQLITE_BUSY comes back, which fromSqlite turns into Busy.
const int kBusyTimeoutMs = 5000;
// More connections than threads that call at once are never made.
const size_t kMaxConnections = 64;

// Run in this order on every start, inside initialise's transaction. IF NOT EXISTS makes a repeat
// harmless, but it also leaves an existing table as it is: a column added here reaches old files
// only through an upgrade list, as lock_codes does through kUpgradeTo3. A fresh file gets the
// whole schema from here and runs no upgrade.
const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, authn_type TEXT NOT NULL,"
    " p TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS failed_proofs(name TEXT NOT NULL, at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS failed_proofs_name ON failed_proofs(name)",
    "CREATE INDEX IF NOT EXISTS failed_proofs_at ON failed_proofs(at)",
    "CREATE TABLE IF NOT EXISTS locks(name TEXT PRIMARY KEY, until INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS signing_key(id INTEGER PRIMARY KEY CHECK (id = 1),"
    " key TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS authorizations(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " code TEXT NOT NULL UNIQUE, group_name TEXT NOT NULL, templates TEXT NOT NULL,"
    " start_day INTEGER NOT NULL, start_month INTEGER NOT NULL, start_year INTEGER NOT NULL,"
    " duration_days INTEGER NOT NULL, activation_count INTEGER NOT NULL,"
    " protection_type INTEGER NOT NULL, comment TEXT NOT NULL, customer_ref TEXT NOT NULL,"
    " created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS authorizations_customer ON authorizations(customer_ref, seq)",
    "CREATE TABLE IF NOT EXISTS activations(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " code TEXT NOT NULL, created_at INTEGER NOT NULL, lock_digest TEXT NOT NULL,"
    " comment TEXT NOT NULL, customer_ref TEXT NOT NULL,"
    " lock_codes TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS activations_code ON activations(code)",
    "CREATE TABLE IF NOT EXISTS licences(serial INTEGER PRIMARY KEY, code TEXT NOT NULL,"
    " group_name TEXT NOT NULL, template_name TEXT NOT NULL, licence TEXT NOT NULL,"
    " activation_id INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS licences_group ON licences(group_name)",
    // Version 2: the licence counts, kept by each generation's transaction
    // (no row yet: 0).
    "CREATE TABLE IF NOT EXISTS licence_total(id INTEGER PRIMARY KEY CHECK (id = 1),"
    " n INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS licence_counts(group_name TEXT PRIMARY KEY, n INTEGER NOT NULL)",
};

// From version 1 to 2: the counts of the licences already stored.
const char *const kUpgradeTo2[] = {
    "DELETE FROM licence_total",
    "DELETE FROM licence_counts",
    "INSERT INTO licence_total(id, n) SELECT 1, count(*) FROM licences",
    "INSERT INTO licence_counts(group_name, n) SELECT group_name, count(*) FROM licences"
    " GROUP BY group_name",
    "UPDATE meta SET value = '2' WHERE key = 'schema_version'",
};

// From version 2 to 3: each activation keeps its lock codes (none known for
// those recorded before).
const char *const kUpgradeTo3[] = {
    "ALTER TABLE activations ADD COLUMN lock_codes TEXT NOT NULL DEFAULT ''",
    "UPDATE meta SET value = '3' WHERE key = 'schema_version'",
};

Status failure(StoreCode code, const std::string &what) { return Status{code, what}; }

// Call this straight after the failing call, because sqlite3_errmsg describes the connection's
// latest one. The text comes from the connection, or from rc when there is none; the StoreCode
// depends on rc alone.
Status fromSqlite(sqlite3 *db, int rc, const char *what) {
    std::string text = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // An extended result code keeps its primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is
    // 2067, and 2067 & 0xff gives 19, SQLITE_CONSTRAINT.
    int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return failure(StoreCode::Busy, text);
    // Any broken constraint becomes Exists: a second user of one name, a second authorization with
    // one code, or a licence serial already stored.
    if (primary == SQLITE_CONSTRAINT) return failure(StoreCode::Exists, text);
    return failure(StoreCode::Failed, text);
}

// One connection and its prepared statements, kept for its life (keyed by
// the address of the statement's text, a literal of this file).
struct Connection {
    sqlite3 *db = nullptr;
    // Lookup compares pointers, not texts, so only string literals may be passed as keys. With SQL
    // built at run time, a freed buffer's address could come back with another text, and the wrong
    // statement would be found.
    std::unordered_map<const char *, sqlite3_stmt *> statements;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // Statements go first: sqlite3_close_v2 keeps a connection with unfinalized statements alive
    // until the last of them is finalized. Closing a null db does nothing, so a Connection that
    // was never opened can be destroyed too.
    ~Connection() {
        for (auto &entry : statements) sqlite3_finalize(entry.second);
        sqlite3_close_v2(db);
    }

    // The statement of sql, prepared once; null with *rc set on failure.
    sqlite3_stmt *prepare(const char *sql, int *rc) {
        auto found = statements.find(sql);
        if (found != statements.end()) {
            *rc = SQLITE_OK;
            return found->second;
        }
        sqlite3_stmt *stmt = nullptr;
        *rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        // SQLite answers SQLITE_OK with a null statement for text that holds no SQL. That case is
        // turned into SQLITE_MISUSE, so that a null result comes with an error code in *rc.
        // Finalizing null is harmless.
        if (*rc != SQLITE_OK || stmt == nullptr) {
            sqlite3_finalize(stmt);
            if (*rc == SQLITE_OK) *rc = SQLITE_MISUSE;
            return nullptr;
        }
        // The map now owns the statement, and callers must not finalize it; the destructor does.
        statements.emplace(sql, stmt);
        return stmt;
    }
};

// One use of a connection's prepared statement: reset and its bindings
// cleared on every path, so that no statement keeps a read open.
class Statement {
public:
    // Keep at most one Statement alive per SQL text and connection. Two would share one
    // sqlite3_stmt, and the second would disturb the bindings and the current row of the first. A
    // failed prepare is not reported here but comes out of the first step.
    Statement(Connection &c, const char *sql) { stmt_ = c.prepare(sql, &rc_); }
    ~Statement() {
        if (stmt_ != nullptr) {
            // Both calls are needed: a reset ends the execution but keeps the bound values, which
            // would otherwise stay in the cached statement until its next use.
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Guards bind and step, so a caller can bind and step without checking the prepare: the binds
    // do nothing and step returns the prepare's error, which then takes the caller's usual error
    // path.
    bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    int prepareResult() const { return rc_; }

    // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes at once, so a temporary such as the result of encodeTemplates may be
    // bound.
    Statement &bind(int i, const std::string &text) {
        if (prepared()) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()),
                                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int i, int64_t value) {
        if (prepared()) sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return prepared() ? sqlite3_step(stmt_) : rc_; }
    std::string text(int column) const {
        // The text is asked for before its length, as sqlite3_column_bytes then gives the size of
        // that same text. Using the length rather than a terminator keeps zero bytes inside a
        // value. A NULL column gives an empty string.
        const unsigned char *t = sqlite3_column_text(stmt_, column);
        int n = sqlite3_column_bytes(stmt_, column);
        return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(n))
                 : std::string();
    }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    sqlite3_stmt *stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// A connection of its own to path, with the busy time-out and foreign keys;
// used by one thread at a time (the pool sees to that), so without SQLite's
// mutex. Null with *error set on failure.
std::unique_ptr<Connection> openConnection(const std::string &path, int extraFlags, std::string *error) {
    // Owned from the start, because sqlite3_open_v2 can hand back a handle even when it fails. The
    // message is read from that handle before the early return closes it.
    auto conn = std::make_unique<Connection>();
    // Without SQLITE_OPEN_CREATE in extraFlags a missing file is an error. The pool's later
    // connections pass 0, so a database file that has gone is reported and not replaced by an
    // empty one.
    int rc = sqlite3_open_v2(path.c_str(), &conn->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | extraFlags, nullptr);
    if (rc != SQLITE_OK) {
        *error = "cannot open " + path + ": " +
                 (conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc));
        return nullptr;
    }
    // The time-out and the foreign key setting belong to a connection and are not stored in the
    // file, so each new connection sets them again. WAL mode is stored in the file, which is why
    // initialise sets it once.
    sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
    rc = sqlite3_exec(conn->db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        *error = "cannot set up " + path + ": " + sqlite3_errmsg(conn->db);
        return nullptr;
    }
    return conn;
}

// Runs each store operation on a connection leased from the pool. A method first takes a Lease,
// then, if it writes, writeMutex_, and then its statements. Locals die in reverse order:
// statements are reset, the transaction ends, the mutex is freed, and the connection goes back
// last. Keep that order: a writer holding the mutex already has its connection, so writers waiting
// with leased connections cannot starve it. Errors leave by early return, and the destructors do
// the rolling back and the releasing.
class SqliteStore final : public Store {
public:
    // first: the connection the factory opened (and created the file with).
    SqliteStore(std::string path, std::unique_ptr<Connection> first)
        : path_(std::move(path)), maxConnections_(path_ == ":memory:" ? 1 : kMaxConnections) {
        // The raw pointer is taken before the move below empties first. A ":memory:" store is held
        // to this one connection, because a second one would open a separate, empty database.
        free_.push_back(first.get());
        all_.push_back(std::move(first));
    }

    // Brings the file to the current schema in one transaction, so a failure or a refusal part way
    // leaves tables and version as they were. It does not take writeMutex_: the factory calls it
    // before anyone else has the store.
    Status initialise() {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        // This has to come before BEGIN, since SQLite cannot switch into WAL mode inside a
        // transaction.
        Status st = once(*conn, "PRAGMA journal_mode=WAL");
        if (!st.ok()) return st;
        // The write lock is taken before the version is read. Of two processes starting on one
        // file, the second waits here and then finds the first one's version row, so an upgrade
        // does not run twice.
        st = exec(*conn, "BEGIN IMMEDIATE");
        if (!st.ok()) return st;
        Transaction tx(*conn);
        for (const char *sql : kSchema) {
            st = once(*conn, sql);
            if (!st.ok()) return st;
        }
        Statement get(*conn, "SELECT value FROM meta WHERE key = 'schema_version'");
        int rc = get.step();
        if (rc == SQLITE_ROW) {
            version_ = std::atoi(get.text(0).c_str());
            // A newer schema is refused, and returning here rolls back any tables just created, so
            // the newer server's file stays unchanged.
            if (version_ > kSchemaVersion)
                return failure(StoreCode::Failed,
                               "the database has schema version " + std::to_string(version_) +
                                   ", newer than this server's " +
                                   std::to_string(kSchemaVersion));
            // The upgrades form a chain: a file at version 1 runs kUpgradeTo2, becomes 2, and so
            // enters the next block and runs kUpgradeTo3. A later step belongs after these, in
            // ascending order.
            if (version_ == 1) {
                for (const char *sql : kUpgradeTo2)
                    if (!(st = once(*conn, sql)).ok()) return st;
                version_ = 2;
            }
            if (version_ == 2) {
                for (const char *sql : kUpgradeTo3)
                    if (!(st = once(*conn, sql)).ok()) return st;
                version_ = 3;
            }
        } else if (rc == SQLITE_DONE) {
            // No version row means a new database. kSchema has already made its tables in their
            // current form, so the current version is written and the upgrades are skipped.
            Statement put(*conn, "INSERT INTO meta(key, value) VALUES('schema_version', ?)");
            put.bind(1, std::to_string(kSchemaVersion));
            if ((rc = put.step()) != SQLITE_DONE) return fromSqlite(conn->db, rc, "schema version");
            version_ = kSchemaVersion;
        } else {
            return fromSqlite(conn->db, rc, "schema version");
        }
        return tx.commit();
    }

    // Set once by initialise, before any other use.
    int schemaVersion() override { return version_; }

    // A single INSERT outside BEGIN is a transaction of its own, so the mutex is enough here. The
    // primary key on name rejects a duplicate, which the caller sees as Exists.
    Status addUser(const UserRecord &user) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        std::lock_guard<std::mutex> writing(writeMutex_);
        Statement s(*conn, "INSERT INTO users(name, authn_type, p) VALUES(?, ?, ?)");
        s.bind(1, user.name).bind(2, user.authnType).bind(3, user.p);
        return done(*conn, s, "add user");
    }

    Status findUser(const std::string &name, UserRecord *out) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        Statement s(*conn, "SELECT name, authn_type, p FROM users WHERE name = ?");
        s.bind(1, name);
        int rc = s.step();
        // SQLITE_DONE on the first step means no row matched. A match gives one row at most, since
        // name is the primary key, so no further step is made.
        if (rc == SQLITE_DONE) return failure(StoreCode::NotFound, "no such user");
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "find user");
        *out = UserRecord{s.text(0), s.text(1), s.text(2)};
        return Status::success();
    }

    // Deletes the user together with its failures and its lock. All three go in one transaction,
    // so a new user of the same name does not inherit a lockout.
    Status removeUser(const std::string &name) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        WriteTransaction tx(writeMutex_, *conn);
        Status st = tx.begun();
        if (!st.ok()) return st;
        Statement del(*conn, "DELETE FROM users WHERE name = ?");
        del.bind(1, name);
        if (!(st = done(*conn, del, "remove user")).ok()) return st;
        // sqlite3_changes tells of the latest finished INSERT, UPDATE or DELETE on this
        // connection, so it must be read before the next DELETE runs. Returning here rolls back.
        if (sqlite3_changes(conn->db) == 0) return failure(StoreCode::NotFound, "no such user");
        Statement fails(*conn, "DELETE FROM failed_proofs WHERE name = ?");
        fails.bind(1, name);
        if (!(st = done(*conn, fails, "remove user")).ok()) return st;
        Statement locks(*conn, "DELETE FROM locks WHERE name = ?");
        locks.bind(1, name);
        if (!(st = done(*conn, locks, "remove user")).ok()) return st;
        return tx.commit();
    }

    Status listUsers(std::vector<UserRecord> *out) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        out->clear();
        Statement s(*conn, "SELECT name, authn_type, p FROM users ORDER BY name");
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) out->push_back(UserRecord{s.text(0), s.text(1), s.text(2)});
        if (rc != SQLITE_DONE) return fromSqlite(conn->db, rc, "list users");
        return Status::success();
    }

    Status lockedUntil(const std::string &name, int64_t now, int64_t *until) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        // A lock ends at the second it names. With until = 1000, now = 999 gives 1000, while now =
        // 1000 gives 0; recordFailedProof deletes by the same limit.
        Statement s(*conn, "SELECT until FROM locks WHERE name = ? AND until > ?");
        s.bind(1, name).bind(2, now);
        int rc = s.step();
        *until = 0;
        if (rc == SQLITE_ROW) *until = s.integer(0);
        else if (rc != SQLITE_DONE) return fromSqlite(conn->db, rc, "lockout");
        return Status::success();
    }

    // Prunes, adds this failure, counts, and locks if the limit is reached, all in one write
    // transaction. Two failures arriving together are therefore counted one after the other, and
    // neither misses the other.
    Status recordFailedProof(const std::string &name, int64_t now, const LockoutPolicy &policy,
                             int64_t *lockedUntil) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        *lockedUntil = 0;
        WriteTransaction tx(writeMutex_, *conn);
        Status st = tx.begun();
        if (!st.ok()) return st;
        // Failures out of the window are forgotten for every name, and locks
        // that have run out go, so that guessed names cannot fill the file.
        Statement old(*conn, "DELETE FROM failed_proofs WHERE at <= ?");
        // With a window of 60 seconds and now = 1000, rows at 940 or earlier go and one at 941
        // stays. The count below has no time condition and relies on this deletion.
        old.bind(1, now - policy.windowSeconds);
        if (!(st = done(*conn, old, "failed proof")).ok()) return st;
        Statement expired(*conn, "DELETE FROM locks WHERE until <= ?");
        expired.bind(1, now);
        if (!(st = done(*conn, expired, "failed proof")).ok()) return st;
        Statement add(*conn, "INSERT INTO failed_proofs(name, at) VALUES(?, ?)");
        add.bind(1, name).bind(2, now);
        if (!(st = done(*conn, add, "failed proof")).ok()) return st;
        Statement count(*conn, "SELECT count(*) FROM failed_proofs WHERE name = ?");
        count.bind(1, name);
        int rc = count.step();
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "failed proof");
        // The count includes the failure just inserted: with maxFailures = 3, the third one within
        // the window sets the lock.
        if (count.integer(0) >= policy.maxFailures) {
            Statement lockRow(*conn,
                              "INSERT INTO locks(name, until) VALUES(?, ?)"
                              " ON CONFLICT(name) DO UPDATE SET until = excluded.until");
            // If the name already has a lock, its end is replaced by the new one, so a further run
            // of failures during a lock moves the end later.
            lockRow.bind(1, name).bind(2, now + policy.lockSeconds);
            if (!(st = done(*conn, lockRow, "lock user")).ok()) return st;
            // The failures that led to the lock are used up, so counting starts again from zero.
            // Otherwise the next single failure within the window would lock the name again.
            Statement clear(*conn, "DELETE FROM failed_proofs WHERE name = ?");
            clear.bind(1, name);
            if (!(st = done(*conn, clear, "lock user")).ok()) return st;
            *lockedUntil = now + policy.lockSeconds;
        }
        return tx.commit();
    }

    // Clears the failures only. A lock already set stays until its time has run out.
    Status recordGoodProof(const std::string &name) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        std::lock_guard<std::mutex> writing(writeMutex_);
        Statement s(*conn, "DELETE FROM failed_proofs WHERE name = ?");
        s.bind(1, name);
        return done(*conn, s, "good proof");
    }

    // With an empty candidate this only reads, and gives NotFound if no key is stored. Otherwise
    // it offers the candidate and returns whichever key the table holds afterwards, so the caller
    // must go on with *stored and not with its own candidate.
    Status signingKey(const std::string &candidate, std::string *stored) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        if (candidate.empty()) {
            Statement get(*conn, "SELECT key FROM signing_key WHERE id = 1");
            int rc = get.step();
            if (rc == SQLITE_DONE) return failure(StoreCode::NotFound, "no signing key");
            if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "signing key");
            *stored = get.text(0);
            return Status::success();
        }
        WriteTransaction tx(writeMutex_, *conn);
        Status st = tx.begun();
        if (!st.ok()) return st;
        // The fixed id 1 allows a single row, and DO NOTHING keeps the first key. If two servers
        // offer A and then B, both get A back.
        Statement add(*conn, "INSERT INTO signing_key(id, key) VALUES(1, ?) ON CONFLICT(id) DO NOTHING");
        add.bind(1, candidate);
        if (!(st = done(*conn, add, "signing key")).ok()) return st;
        Statement get(*conn, "SELECT key FROM signing_key WHERE id = 1");
        int rc = get.step();
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "signing key");
        std::string key = get.text(0);
        // The key is handed out only after the commit succeeds, so no caller starts to use a key
        // that was then rolled back.
        st = tx.commit();
        if (st.ok()) *stored = key;
        return st;
    }

    // Insert and increment are one statement, so callers in several processes cannot get the same
    // number. A new name gives 1, the next call 2.
    Status nextCounter(const std::string &name, int64_t *value) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        std::lock_guard<std::mutex> writing(writeMutex_);
        Statement s(*conn,
                    "INSERT INTO counters(name, value) VALUES(?, 1)"
                    " ON CONFLICT(name) DO UPDATE SET value = value + 1 RETURNING value");
        s.bind(1, name);
        int rc = s.step();
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "counter");
        int64_t v = s.integer(0);
        // The row with the value comes before the statement has finished, and its automatic commit
        // happens at the end. Stepping on to SQLITE_DONE confirms the commit before *value is set.
        if ((rc = s.step()) != SQLITE_DONE) return fromSqlite(conn->db, rc, "counter");
        *value = v;
        return Status::success();
    }

    Status addAuthorization(const AuthorizationRecord &r) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        std::lock_guard<std::mutex> writing(writeMutex_);
        Statement s(*conn,
                    "INSERT INTO authorizations(code, group_name, templates, start_day,"
                    " start_month, start_year, duration_days, activation_count, protection_type,"
                    " comment, customer_ref, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        // The bind numbers follow the column list in the INSERT, not the fields of the record.
        // Adding a column means changing the list, the question marks and these numbers together,
        // and also the SELECT and its column indexes in findAuthorization.
        s.bind(1, r.code).bind(2, r.groupName).bind(3, encodeTemplates(r.templates));
        s.bind(4, int64_t{r.terms.day}).bind(5, int64_t{r.terms.month}).bind(6, int64_t{r.terms.year});
        s.bind(7, int64_t{r.terms.durationDays}).bind(8, int64_t{r.terms.count});
        s.bind(9, int64_t{r.protectionType}).bind(10, r.comment).bind(11, r.customerRef);
        s.bind(12, r.createdAt);
        return done(*conn, s, "add authorization");
    }

    Status findAuthorization(const std::string &code, AuthorizationRecord *out) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        Statement s(*conn,
                    "SELECT code, group_name, templates, start_day, start_month, start_year,"
                    " duration_days, activation_count, protection_type, comment, customer_ref,"
                    " created_at FROM authorizations WHERE code = ?");
        s.bind(1, code);
        int rc = s.step();
        if (rc == SQLITE_DONE) return failure(StoreCode::NotFound, "no such authorization");
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "find authorization");
        // Filled in a local record and moved out at the end, so *out stays untouched if the
        // templates cannot be decoded.
        AuthorizationRecord r;
        r.code = s.text(0);
        r.groupName = s.text(1);
        if (!decodeTemplates(s.text(2), &r.templates))
            return failure(StoreCode::Failed, "find authorization: unreadable templates");
        r.terms.day = static_cast<int>(s.integer(3));
        r.terms.month = static_cast<int>(s.integer(4));
        r.terms.year = static_cast<int>(s.integer(5));
        r.terms.durationDays = static_cast<int>(s.integer(6));
        r.terms.count = static_cast<int>(s.integer(7));
        r.protectionType = static_cast<int>(s.integer(8));
        r.comment = s.text(9);
        r.customerRef = s.text(10);
        r.createdAt = s.integer(11);
        *out = std::move(r);
        return Status::success();
    }

    // Gives one page of codes in the order they were added, with the total over all pages. With
    // index = 20 and max = 10 it returns the 21st to the 30th.
    Status listAuthorizations(const std::string &customerRef, int index, int max,
                              std::vector<std::string> *codes, int64_t *total) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        codes->clear();
        // A plain BEGIN takes no write lock, so writeMutex_ is not needed. The first SELECT fixes
        // the snapshot that the count then shares.
        Status st = exec(*conn, "BEGIN");  // one snapshot for the page and the total
        if (!st.ok()) return st;
        Transaction tx(*conn);
        Statement page(*conn,
                       "SELECT code FROM authorizations WHERE customer_ref = ? ORDER BY seq"
                       " LIMIT ? OFFSET ?");
        // A negative LIMIT would mean no limit in SQLite, so a negative max is made 0 and gives an
        // empty page; the total is still counted.
        page.bind(1, customerRef).bind(2, int64_t{max < 0 ? 0 : max}).bind(3, int64_t{index < 0 ? 0 : index});
        int rc;
        while ((rc = page.step()) == SQLITE_ROW) codes->push_back(page.text(0));
        if (rc != SQLITE_DONE) return fromSqlite(conn->db, rc, "list authorizations");
        Statement count(*conn, "SELECT count(*) FROM authorizations WHERE customer_ref = ?");
        count.bind(1, customerRef);
        if ((rc = count.step()) != SQLITE_ROW) return fromSqlite(conn->db, rc, "list authorizations");
        *total = count.integer(0);
        return tx.commit();
    }

    // Uses up one activation and stores its licences, or does nothing at all. The write lock is
    // held from before the count until the commit, so two calls cannot both take the last
    // activation.
    Status recordGeneration(const ActivationRecord &a,
                            const std::vector<LicenceRecord> &licences) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        WriteTransaction tx(writeMutex_, *conn);
        Status st = tx.begun();
        if (!st.ok()) return st;
        Statement auth(*conn, "SELECT activation_count, group_name FROM authorizations WHERE code = ?");
        auth.bind(1, a.code);
        int rc = auth.step();
        if (rc == SQLITE_DONE) return failure(StoreCode::NotFound, "no such authorization");
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "generation");
        int64_t allowed = auth.integer(0);
        std::string group = auth.text(1);
        Statement used(*conn, "SELECT count(*) FROM activations WHERE code = ?");
        used.bind(1, a.code);
        if ((rc = used.step()) != SQLITE_ROW) return fromSqlite(conn->db, rc, "generation");
        // The limit is compared with the rows already stored: with 2 allowed, a call that finds 1
        // goes on and one that finds 2 is refused. An allowance of 0 refuses every call.
        if (used.integer(0) >= allowed)
            return failure(StoreCode::LimitReached, "no activation left");
        Statement add(*conn,
                      "INSERT INTO activations(code, created_at, lock_digest, comment, customer_ref,"
                      " lock_codes) VALUES(?, ?, ?, ?, ?, ?)");
        add.bind(1, a.code).bind(2, a.createdAt).bind(3, a.lockDigest).bind(4, a.comment).bind(5, a.customerRef);
        add.bind(6, a.lockCodes);
        if (!(st = done(*conn, add, "generation")).ok()) return st;
        // Read before the licences go in: serial is the rowid of that table, so after the first
        // licence this function would return a serial instead of the activation's id.
        int64_t activationId = sqlite3_last_insert_rowid(conn->db);
        for (const LicenceRecord &l : licences) {
            // The group comes from the authorization's row, so the licence rows and the counts
            // below agree on it. The Statement is made anew in each round; its destructor resets
            // the cached statement, ready for the next licence.
            Statement lic(*conn,
                          "INSERT INTO licences(serial, code, group_name, template_name, licence,"
                          " activation_id) VALUES(?, ?, ?, ?, ?, ?)");
            lic.bind(1, l.serial).bind(2, a.code).bind(3, group).bind(4, l.templateName);
            lic.bind(5, l.licence).bind(6, activationId);
            if (!(st = done(*conn, lic, "generation")).ok()) return st;
        }
        // Both counters grow by the number of licences in the same transaction, so they match the
        // rows in licences. Three licences add 3 to the total and 3 to the group. With no licences
        // the activation is still recorded, and the counters are left alone.
        if (!licences.empty()) {
            const int64_t n = static_cast<int64_t>(licences.size());
            Statement total(*conn,
                            "INSERT INTO licence_total(id, n) VALUES(1, ?)"
                            " ON CONFLICT(id) DO UPDATE SET n = n + excluded.n");
            total.bind(1, n);
            if (!(st = done(*conn, total, "generation")).ok()) return st;
            Statement inGroup(*conn,
                              "INSERT INTO licence_counts(group_name, n) VALUES(?, ?)"
                              " ON CONFLICT(group_name) DO UPDATE SET n = n + excluded.n");
            inGroup.bind(1, group).bind(2, n);
            if (!(st = done(*conn, inGroup, "generation")).ok()) return st;
        }
        return tx.commit();
    }

    Status licenceCounts(const std::string &group, int64_t *total, int64_t *inGroup) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        // Each coalesce turns a missing row into 0, so there is one result row even before the
        // first licence. One statement also reads both numbers from the same snapshot.
        Statement s(*conn,
                    "SELECT coalesce((SELECT n FROM licence_total WHERE id = 1), 0),"
                    " coalesce((SELECT n FROM licence_counts WHERE group_name = ?), 0)");
        s.bind(1, group);
        int rc = s.step();
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "licence count");
        *total = s.integer(0);
        *inGroup = s.integer(1);
        return Status::success();
    }

    Status activationCount(const std::string &code, int64_t *count) override {
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        // The outer query runs over authorizations, so an unknown code gives no row and NotFound,
        // while a known code without activations gives 0.
        Statement s(*conn,
                    "SELECT (SELECT count(*) FROM activations WHERE code = a.code)"
                    " FROM authorizations a WHERE a.code = ?");
        s.bind(1, code);
        int rc = s.step();
        if (rc == SQLITE_DONE) return failure(StoreCode::NotFound, "no such authorization");
        if (rc != SQLITE_ROW) return fromSqlite(conn->db, rc, "activation count");
        *count = s.integer(0);
        return Status::success();
    }

    // Lists the activations of one code, oldest first. An unknown code gives success with an empty
    // list, unlike activationCount.
    Status activations(const std::string &code, std::vector<ActivationRecord> *out) override {
        out->clear();
        Lease conn(this);
        if (!conn.ok()) return conn.status();
        Statement s(*conn,
                    "SELECT created_at, lock_digest, comment, customer_ref, lock_codes FROM activations"
                    " WHERE code = ? ORDER BY id");
        s.bind(1, code);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            out->push_back(ActivationRecord{code, s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4)});
        if (rc != SQLITE_DONE) {
            // Rows read before the error are dropped, so a caller does not take part of the list
            // for the whole.
            out->clear();
            return fromSqlite(conn->db, rc, "activations");
        }
        return Status::success();
    }

private:
    // A connection of the pool for one operation, given back at its end.
    class Lease {
    public:
        // acquire sets conn_ only on success, so a null conn_ marks the failure, status_ tells
        // why, and the destructor has nothing to give back. Check ok before using the connection.
        explicit Lease(SqliteStore *store) : store_(store) { status_ = store->acquire(&conn_); }
        ~Lease() {
            if (conn_ != nullptr) store_->release(conn_);
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        bool ok() const { return conn_ != nullptr; }
        const Status &status() const { return status_; }
        Connection &operator*() const { return *conn_; }
        Connection *operator->() const { return conn_; }

    private:
        SqliteStore *store_;
        Connection *conn_ = nullptr;
        Status status_;
    };

    // Rolls back unless committed; the caller has run BEGIN (begun false:
    // the BEGIN failed, and there is nothing to roll back).
    class Transaction {
    public:
        // If the BEGIN failed, committed_ starts true and the destructor does not send a ROLLBACK
        // for a transaction that was never opened.
        explicit Transaction(Connection &conn, bool begun = true) : conn_(conn), committed_(!begun) {}
        ~Transaction() {
            if (!committed_) sqlite3_exec(conn_.db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Status commit() {
            // A COMMIT that fails, for example with Busy, can leave the transaction open.
            // committed_ then stays false and the destructor rolls back, so the connection does
            // not return to the pool inside a transaction.
            Status st = exec(conn_, "COMMIT");
            if (st.ok()) committed_ = true;
            return st;
        }

    private:
        Connection &conn_;
        bool committed_;
    };

    // A write: this store's writers one at a time, then BEGIN IMMEDIATE
    // (waited for up to the busy time-out), rolled back unless committed.
    class WriteTransaction {
    public:
        // Members are set up in the order of their declaration: mutex, BEGIN, guard. They are
        // destroyed in reverse, so the rollback is over before the next writer gets the mutex. Do
        // not reorder them. The caller must check begun before writing.
        WriteTransaction(std::mutex &writers, Connection &conn)
            : writing_(writers), begun_(exec(conn, "BEGIN IMMEDIATE")), tx_(conn, begun_.ok()) {}
        const Status &begun() const { return begun_; }
        Status commit() { return tx_.commit(); }

    private:
        std::lock_guard<std::mutex> writing_;
        Status begun_;
        Transaction tx_;
    };

    // A free connection, or a new one while there are fewer than the most,
    // or the next one given back.
    Status acquire(Connection **out) {
        std::unique_lock<std::mutex> lock(poolMutex_);
        // The predicate is checked again after each wake-up, so a connection taken by another
        // thread in the meantime just means more waiting. There is no time limit on this wait.
        poolChanged_.wait(lock, [this] { return !free_.empty() || all_.size() < maxConnections_; });
        // The connection given back last is taken first; it is the likeliest to have its
        // statements prepared already.
        if (!free_.empty()) {
            *out = free_.back();
            free_.pop_back();
            return Status::success();
        }
        std::string error;
        // Opened with poolMutex_ still held, so the size checked above stays true and the pool
        // cannot grow past maxConnections_. After a failure all_ is unchanged, and a later call
        // may try again.
        std::unique_ptr<Connection> conn = openConnection(path_, 0, &error);
        if (!conn) return failure(StoreCode::Unavailable, error);
        *out = conn.get();
        all_.push_back(std::move(conn));
        return Status::success();
    }

    void release(Connection *conn) {
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            free_.push_back(conn);
        }
        // One connection came back, so one waiter is enough to wake. The lock is already released,
        // and the woken thread need not wait for it.
        poolChanged_.notify_one();
    }

    // A statement of the connection's cache, stepped to its end.
    static Status exec(Connection &conn, const char *sql) {
        // Meant for SQL used again and again, such as BEGIN and COMMIT, which stays prepared on
        // the connection. The SQL text itself serves as the start of the error message.
        Statement s(conn, sql);
        int rc = s.step();
        while (rc == SQLITE_ROW) rc = s.step();  // PRAGMAs answer with a row
        if (rc != SQLITE_DONE) return fromSqlite(conn.db, rc, sql);
        return Status::success();
    }

    // A statement run once, not kept.
    static Status once(Connection &conn, const char *sql) {
        // sqlite3_exec prepares, runs and finalizes in one go, which suits the schema statements
        // and upgrades that a store runs at its start.
        int rc = sqlite3_exec(conn.db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fromSqlite(conn.db, rc, sql);
        return Status::success();
    }

    // For statements that return no rows: one step runs them to the end, and a row would count as
    // an error. The Statement stays the caller's and is reset by its destructor.
    static Status done(Connection &conn, Statement &s, const char *what) {
        int rc = s.step();
        if (rc != SQLITE_DONE) return fromSqlite(conn.db, rc, what);
        return Status::success();
    }

    const std::string path_;
    const size_t maxConnections_;
    std::mutex poolMutex_;
    std::condition_variable poolChanged_;
    // Owns the connections, which stay open until the store is destroyed. free_ points into these
    // objects; growth of the vector moves the unique_ptrs but not the connections themselves.
    std::vector<std::unique_ptr<Connection>> all_;  // guarded by poolMutex_
    std::vector<Connection *> free_;                // guarded by poolMutex_
    // Held by every write of this object: its writers queue here in turn
    // rather than poll SQLite's lock in the busy handler's sleeps (which
    // stays the arbiter between objects and processes).
    std::mutex writeMutex_;
    int version_ = 0;
};

}  // namespace

// Creates the file if needed, opens the first connection and brings the schema up to date before
// handing the store out. On failure it returns null with *error set, and whatever was opened is
// closed by its owner.
std::unique_ptr<Store> openSqliteStore(const std::string &path, std::string *error) {
    // The file holds P of every user: it is created (and kept) mode 0600.
    // ":memory:" is a database of this object only (tests, fuzzing).
    if (path != ":memory:") {
        // The file is made here, before SQLite opens it, because SQLite would create it with its
        // own default mode. SQLite gives the -wal and -shm files beside it the mode of the
        // database file.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    // SQLITE_OPEN_CREATE goes to this first connection alone; by the time the pool opens others,
    // the database exists.
    std::unique_ptr<Connection> first = openConnection(path, SQLITE_OPEN_CREATE, error);
    if (!first) return nullptr;
    auto store = std::make_unique<SqliteStore>(path, std::move(first));
    Status st = store->initialise();
    if (!st.ok()) {
        *error = path + ": " + st.message;
        return nullptr;
    }
    return store;
}

}  // namespace zebsrv
