// The PostgreSQL store (libpq).
//
// Connections: a small pool per Store object. A call takes an idle
// connection, or opens one while fewer than maxConnections are open, or
// waits for one to come back; so the threads of the server's io_context
// share at most maxConnections connections, and a connection is used by one
// thread at a time. Every connection prepares each statement once, on its
// first use; each call runs only prepared statements with bound
// parameters.
//
// Texts are kept as bytea and sent and read in binary: they are bytes, not
// always UTF-8 (a group name comes in the caller's code page), and may hold
// any byte, as in the SQLite store.
//
// Transactions: every write is one transaction (READ COMMITTED). Licence
// generation takes its activation with one conditional UPDATE of the
// authorization's row (used < count), whose row lock lasts until COMMIT; the
// lockout bookkeeping locks the name's row. So concurrent calls on any
// number of servers are counted exactly. A lock waited for longer than
// lockTimeout gives Busy.
//
// Connection loss: a call whose connection breaks before its COMMIT was
// sent is run once more on a fresh connection (the server has rolled the
// broken transaction back); if that fails too, or if the connection broke
// during the COMMIT (the outcome is then unknown), the call gives
// Unavailable. A broken connection is dropped from the pool.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace zebsrv {

struct PostgresOptions {
    int maxConnections = 8;
    int lockTimeoutMs = 10000;
    int connectTimeoutSeconds = 10;  // unless the URI names connect_timeout
};

std::unique_ptr<Store> openPostgresStore(const std::string &uri, const PostgresOptions &options,
                                         std::string *error);

}  // namespace zebsrv
