#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/published.h"
#include "config/properties.h"
#include "database/connection_pool.h"
#include "database/database_lock.h"
#include "runtime/task.h"

namespace naj {

// The fixed bounds of the pools that connectDatabase opens.
struct PoolBounds {
  // Connections one pool holds open at once.
  size_t maxOpen;
  // How long a free connection beyond the pool's idle ones stays open.
  std::chrono::milliseconds surplusIdleLinger;
  // Time for the connect and the ping of one run together; a shorter
  // PGCONNECT_TIMEOUT still ends the connect earlier.
  std::chrono::milliseconds checkWait;
};

// The four configured values of a pool: PTBASE, PGHOST, DBUSER and DBPASS of
// `table`, looked up in that order. Fails with "Failed to read database
// name", "... host", "... user" or "... pass" for the first key the table
// lacks (a null table lacks every key), leaving `out` untouched.
Error readDatabaseConfig(const PropertyTable* table, DatabaseConfig* out);

// The database step of the load sequence (the service's initDbConnection).
// Opens a new pool from PTBASE, PGHOST, DBUSER and DBPASS of the table in
// `props` and checks it with a ping, holding `dbLock` exclusively throughout;
// the previous pool in `db` is closed first. Logs "Closing previous database
// connection", "Connecting to database: <host>" (the host escaped by the
// log's rule, base/log_escape.h), "Connected to database".
// The table is taken from `props` only once `dbLock` is held: of two runs
// that overlap (the start-up's and a reload's), the one that connects second
// uses the table published last, so `db` never ends up with an older
// configuration than `props` holds. Ends within bounds.checkWait once the
// lock is held (host name resolution aside); a ping that passes it fails with
// "timeout expired".
// Waits on the calling coroutine's loop. `bounds` is taken by value, since
// the run reads it after waiting for the lock; `props`, `db` and `dbLock` are
// the service record's, which outlives every run.
// REQUIRES: the caller does not hold `dbLock`.
Task<Error> connectDatabase(const Published<PropertyTable>& props,
                            std::shared_ptr<ConnectionPool>& db, DatabaseLock& dbLock,
                            PoolBounds bounds);

// The same for a thread that is not an event loop: runs it on a loop of the
// thread's own (runOnOwnLoop) and blocks until it has ended.
Error connectDatabaseFromThread(const Published<PropertyTable>& props,
                                std::shared_ptr<ConnectionPool>& db, DatabaseLock& dbLock,
                                const PoolBounds& bounds);

}  // namespace naj
