// The server's persistent state behind one interface, with an SQLite and a
// PostgreSQL implementation. Nothing here knows the wire protocol: texts are
// byte strings already decoded from base64 (mostly UTF-8, but group names,
// customer references and attribute values may hold any bytes: an
// implementation keeps every text byte for byte, zero bytes aside, and
// compares texts bytewise), numbers are numbers.
//
// General contract, for every implementation:
// - Every operation is safe to call from several threads at once on one
//   Store object, and from several Store objects (in one or in several
//   processes) on one database at once. An implementation serialises or
//   pools its connections as it likes.
// - Every operation that writes runs in one transaction of its own: it is
//   either wholly done and durable when it returns Ok, or not done at all.
//   No operation leaves a transaction open behind it.
// - SQL is written with prepared statements and bound parameters only; no
//   text of a caller is ever put into a statement.
// - A failure never throws: it is a Status. Busy means the database was
//   locked by someone else longer than the implementation waits (SQLite's
//   busy time-out) or a serialisation conflict could not be resolved by
//   retrying; Unavailable means the connection to the database is lost (the
//   implementation may try to reconnect on the next call). The message of a
//   failure is for the operator's log; it never holds P or a key.
// - Times are seconds since 1970 (UTC) given by the caller, never read from
//   the clock inside the store, so that tests and --now control them.
//
// Operations:
// - schemaVersion(): the version of the schema of the open database. The
//   factories create the schema in an empty database and upgrade an older
//   one to kSchemaVersion; a database whose version is newer than
//   kSchemaVersion is refused by the factory. Two instances starting on one
//   empty database at once must both succeed (creation is idempotent).
// - addUser: inserts a user; Exists when the name is taken. findUser:
//   NotFound when absent. removeUser: deletes the user and its lockout
//   record; NotFound when absent. listUsers: all users ordered by name
//   (p included; the program prints names and types only).
// - Lockout bookkeeping, per user name (also for names that are not users,
//   so that unknown and known names behave alike):
//   lockedUntil: the time until which the name is locked, 0 when not.
//   recordFailedProof: atomically (one transaction) forgets failures older
//   than now - policy.windowSeconds, adds this one, and when the failures
//   within the window reach policy.maxFailures sets the lock to
//   now + policy.lockSeconds and clears the failures; *lockedUntil receives
//   the resulting lock time (0 when not locked). Concurrent calls for one
//   name from any number of instances are counted exactly.
//   recordGoodProof: clears the failures of the name (not a running lock).
// - signingKey: the server's one key pair. Atomically: if the store holds no
//   key yet, stores candidate; in both cases *stored receives the key the
//   store holds. So two instances starting at once end up with the same key.
//   An empty candidate only reads: NotFound when the store holds no key.
//   The key text is opaque to the store (the program keeps a PEM text).
// - nextCounter: atomically increments the named counter (created at 0) and
//   returns the new value: 1, 2, 3, ... Values are never handed out twice,
//   across instances. Used for licence serials and for seeded identifiers.
// - addAuthorization: stores a new authorization with its templates (kept in
//   order, attributes in order); Exists when the code is taken (the caller
//   then makes another code). findAuthorization: NotFound when absent.
// - listAuthorizations: the codes of one customer reference, in the order
//   they were added, skipping the first `index`, at most `max` of them;
//   *total receives the number of codes of that reference in all.
// - recordGeneration: the atomic check-and-record of one licence generation.
//   In one transaction that excludes every other recordGeneration of the same
//   code (in any instance: SQLite BEGIN IMMEDIATE; PostgreSQL SELECT ... FOR
//   UPDATE on the authorization's row, or SERIALIZABLE with retry): the code
//   must exist (NotFound), its recorded activations must be fewer than its
//   activation count (LimitReached, nothing written), then one activation and
//   the given licences are inserted. So concurrent calls never record more
//   activations than the count. The caller has checked everything that does
//   not change (window, lock selector) and made the licences beforehand.
//   Each licence counts for the group of its authorization.
// - activations: the activations recorded for a code, every field as given,
//   in the order they were recorded; none for an unknown code.
// - licenceCounts: the number of licences stored in all, and of those whose
//   authorization's group name equals group. activationCount: the activations recorded for a
//   code; NotFound when the code is unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zebsrv {

enum class StoreCode {
    Ok,
    NotFound,
    Exists,
    LimitReached,  // recordGeneration: no activation left
    Busy,          // locked or conflicting longer than the store waits
    Unavailable,   // the database cannot be reached
    Failed,        // any other failure (corrupt file, bad schema, ...)
};

struct Status {
    StoreCode code = StoreCode::Ok;
    std::string message;  // empty when Ok
    bool ok() const { return code == StoreCode::Ok; }
    static Status success() { return Status{}; }
};

struct UserRecord {
    std::string name;       // U, UTF-8
    std::string authnType;  // e.g. "basic"
    std::string p;          // base64 SHA-1 of the password: password-equivalent
};

struct LockoutPolicy {
    int maxFailures = 5;
    int64_t windowSeconds = 300;
    int64_t lockSeconds = 300;
};

// One licence template: its name and its attributes in request order, each
// an element name and its decoded value text. SecretInfo is kept as one
// attribute whose value is the secrets joined by '\n' (a secret holds no
// line break).
struct TemplateRecord {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
};

struct ActivationTerms {
    int day = 0, month = 0, year = 0;  // start date
    int durationDays = 0;
    int count = 0;  // activations allowed
};

struct AuthorizationRecord {
    std::string code;
    std::string groupName;
    std::vector<TemplateRecord> templates;
    ActivationTerms terms;
    int protectionType = 0;
    std::string comment;
    std::string customerRef;  // may be empty
    int64_t createdAt = 0;
};

struct LicenceRecord {
    int64_t serial = 0;
    std::string templateName;
    std::string licence;     // the signed licence string
};

struct ActivationRecord {
    std::string code;
    int64_t createdAt = 0;
    std::string lockDigest;   // base64 SHA-1 of lockCodes
    std::string comment;
    std::string customerRef;
    // The lock codes themselves, in the one text that the digests of the
    // activation's licences cover.
    std::string lockCodes;
};

class Store {
public:
    static constexpr int kSchemaVersion = 3;

    virtual ~Store() = default;

    virtual int schemaVersion() = 0;

    virtual Status addUser(const UserRecord &user) = 0;
    virtual Status findUser(const std::string &name, UserRecord *out) = 0;
    virtual Status removeUser(const std::string &name) = 0;
    virtual Status listUsers(std::vector<UserRecord> *out) = 0;

    virtual Status lockedUntil(const std::string &name, int64_t now, int64_t *until) = 0;
    virtual Status recordFailedProof(const std::string &name, int64_t now,
                                     const LockoutPolicy &policy, int64_t *lockedUntil) = 0;
    virtual Status recordGoodProof(const std::string &name) = 0;

    virtual Status signingKey(const std::string &candidate, std::string *stored) = 0;
    virtual Status nextCounter(const std::string &name, int64_t *value) = 0;

    virtual Status addAuthorization(const AuthorizationRecord &record) = 0;
    virtual Status findAuthorization(const std::string &code, AuthorizationRecord *out) = 0;
    virtual Status listAuthorizations(const std::string &customerRef, int index, int max,
                                      std::vector<std::string> *codes, int64_t *total) = 0;

    virtual Status recordGeneration(const ActivationRecord &activation,
                                    const std::vector<LicenceRecord> &licences) = 0;
    virtual Status licenceCounts(const std::string &group, int64_t *total, int64_t *inGroup) = 0;
    virtual Status activationCount(const std::string &code, int64_t *count) = 0;
    virtual Status activations(const std::string &code, std::vector<ActivationRecord> *out) = 0;
};

// Opens (creating when needed, mode 0600, WAL) the SQLite database at path;
// ":memory:" is a private database of the one Store object.
// Null with *error set on failure.
std::unique_ptr<Store> openSqliteStore(const std::string &path, std::string *error);
// Opens the PostgreSQL database of a libpq connection URI (postgresql://...).
// callers: the threads that may call it at once; its pool keeps up to that
// many connections (at least its default of 8, at most 64), so that no
// caller waits for a connection while another holds one.
std::unique_ptr<Store> openPostgresStore(const std::string &uri, std::string *error, int callers = 0);
// Whether a store location is a PostgreSQL URI (postgresql:// or
// postgres://) rather than a file path.
bool isPostgresLocation(const std::string &location);
// Either of the two, chosen by the location: a postgresql:// or postgres://
// URI, else a file path.
std::unique_ptr<Store> openStore(const std::string &location, std::string *error, int callers = 0);

// Text form of templates for a column, and back (used by both stores). The
// form is a JSON array; decode returns false for a text it did not make.
std::string encodeTemplates(const std::vector<TemplateRecord> &templates);
bool decodeTemplates(const std::string &text, std::vector<TemplateRecord> *out);

}  // namespace zebsrv
