#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/connection_settings.h"
#include "database/retry_rule.h"
#include "database/wait_limit.h"

struct pg_conn;  // libpq's PGconn

// A pool of PostgreSQL connections made from one DatabaseConfig.
//
// - Creating a pool records the configuration and makes no connection.
// - Connections are opened on demand, with no limit on how many are open at
//   once; at most kMaxIdle idle ones are kept for reuse, with no lifetime or
//   idle-time limit. Each new connection works out its settings anew from
//   the configuration and the current environment (resolveConnectionSettings).
// - A connection found unusable (closed by the server, broken, or carrying a
//   cancelled statement) is discarded. An operation that finds its
//   connection broken is repeated by runWithRetries (retry_rule.h): twice on
//   a pooled or new connection, then once on a new one; a failed connect is
//   not repeated.
// - close(): idle connections are closed at once (Terminate message, then
//   the socket); connections in use are closed when their operation ends;
//   every operation that starts afterwards fails with "sql: database is
//   closed".
// - No operation parks its thread in a libpq call that a WaitLimit cannot
//   end (libpq's host name resolution aside).
//
// Thread-safe: any number of threads may run operations and close() at once.
class ConnectionPool {
 public:
  static constexpr size_t kMaxIdle = 2;

  explicit ConnectionPool(DatabaseConfig config,
                          SettingsSources sources = processSettingsSources());
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs the empty statement ";" on a connection, with no time limit (a
  // connect is bounded only by PGCONNECT_TIMEOUT). Errors: the connect error
  // as the client words it; "driver: bad connection" when the statement
  // fails on an established connection; "sql: database is closed".
  Error ping();

  // Runs `statement` as one simple query under `limit` and reads the first
  // row's `columns` values as text into `*row` (see queryFirstRow in
  // statement.h for the errors). Further errors: "sql: database is closed";
  // limit.cause() when the limit ended the wait before the statement went to
  // a connection (nothing is then sent) or during a connect; the connect
  // error as the client words it.
  Error queryRow(const std::string& statement, const WaitLimit& limit, size_t columns,
                 std::vector<std::string>* row);

  // Closes the pool (see above). Idempotent.
  void close();

 private:
  Error acquire(ConnectionSource source, const WaitLimit& limit, pg_conn** out);
  void release(pg_conn* conn, bool keep);

  const DatabaseConfig config_;
  const SettingsSources sources_;

  std::mutex mutex_;
  bool closed_ = false;         // guarded by mutex_
  std::vector<pg_conn*> idle_;  // guarded by mutex_; owned; at most kMaxIdle
};
