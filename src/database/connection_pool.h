#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "database/connection_settings.h"
#include "database/retry_rule.h"
#include "database/wait_limit.h"
#include "database/wake_signal.h"

struct pg_conn;  // libpq's PGconn

namespace naj {

struct ConnectInProgress;  // new_connection.h

// A pool of PostgreSQL connections made from one DatabaseConfig.
//
// - Creating a pool records the configuration and makes no connection.
// - Connections are opened on demand, at most `maxOpen` at once (idle ones,
//   ones in use and ones being opened together), so that a burst of requests
//   cannot take every connection slot of a server that others share. Each
//   new connection works out its settings anew from the configuration and
//   the current environment (resolveConnectionSettings).
// - An operation that finds every connection in use waits for one, within
//   its WaitLimit, in a queue: a connection that comes free goes straight to
//   the operation that has waited longest (and a freed slot lets it open a
//   new one). Only with nobody waiting are free connections kept idle:
//   kMaxIdle of them with no lifetime or idle-time limit, and those beyond
//   that until they have stayed unused for `surplusIdleLinger`, when they
//   are closed (the most recently freed is taken first, so the surplus is
//   the longest unused). Under steady load a moment without waiting
//   operations then does not close connections that are needed again a
//   moment later (each reopening costs a TLS handshake, an authentication
//   and a server process), and after a burst the pool shrinks to kMaxIdle.
// - A connect that a request gives up on (its limit ends the wait) is not
//   thrown away: the pool finishes it on a thread of its own, within the
//   settings' connect timeout or kAbandonedConnectTime, and the connection
//   then serves the next operation like any freed one. On a machine so busy
//   that connects outlast the requests' limits, each abandoned connect would
//   otherwise leave its slot to the next request, which would start over and
//   give up too, and no request would be served again until the load fell.
// - A connection found unusable (closed by the server, broken, or carrying a
//   cancelled statement) is discarded. An operation that finds its
//   connection broken is repeated by runWithRetries (retry_rule.h): twice on
//   a pooled or new connection, then once on a new one; a failed connect is
//   not repeated.
// - close(): idle connections and connects being finished are closed at
//   once (idle ones with the Terminate message, then the socket);
//   connections in use are closed when their operation ends;
//   waiting operations and every operation that starts afterwards fail with
//   "sql: database is closed" before sending anything.
// - No operation parks its thread in a libpq call that a WaitLimit cannot
//   end (libpq's host name resolution aside). A connection taken from the
//   pool is given back on every path, exceptions included.
//
// Thread-safe: any number of threads may run operations and close() at once.
class ConnectionPool {
 public:
  static constexpr size_t kMaxIdle = 2;
  // How long the pool goes on with a connect that its request gave up on
  // when the settings set no connect timeout.
  static constexpr std::chrono::seconds kAbandonedConnectTime{30};

  // REQUIRES: maxOpen >= 1.
  ConnectionPool(DatabaseConfig config, size_t maxOpen, std::chrono::milliseconds surplusIdleLinger,
                 SettingsSources sources = processSettingsSources());
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs the empty statement ";" on a connection. Connect and statement
  // together end by `deadline` (a connect ends earlier when PGCONNECT_TIMEOUT
  // says so). Errors: the connect error as the client words it; "timeout
  // expired" when either limit passed; "driver: bad connection" when the
  // statement fails on an established connection; "sql: database is closed".
  Error ping(SteadyTime deadline);

  // Runs `statement` as one simple query under `limit` and reads the first
  // row's `columns` values as text into `*row` (see queryFirstRow in
  // statement.h for the errors). Further errors: "sql: database is closed",
  // with *closedBeforeStart (when given) set to true, since nothing was sent;
  // limit.cause() when the limit ended the wait before the statement went to
  // a connection (nothing is then sent) or during a connect; the connect
  // error as the client words it.
  Error queryRow(const std::string& statement, const WaitLimit& limit, size_t columns,
                 std::vector<std::string>* row, bool* closedBeforeStart = nullptr);

  // Closes the pool (see above). Idempotent.
  void close();

  // Connections open or being opened right now, and operations waiting for
  // one. For tests.
  size_t openCount();
  size_t waitingCount();

 private:
  class Lease;
  struct Waiter;

  Error acquire(ConnectionSource source, const WaitLimit& limit,
                std::optional<SteadyTime> connectDeadline, Lease* out);
  // Queues the caller and waits, letting mutex_ go meanwhile. REQUIRES:
  // mutex_ held, every slot taken, nobody idle. Returns with mutex_ held:
  // no error and *handed set (a connection) or nullptr (a slot to open one
  // in); or the error that ended the wait.
  Error waitForTurn(const WaitLimit& limit, pg_conn** handed) REQUIRES(mutex_);
  // REQUIRES: the caller holds a slot (counted in open_) and not mutex_.
  Error openInSlot(const WaitLimit& limit, std::optional<SteadyTime> connectDeadline, pg_conn** out)
      EXCLUDES(mutex_);
  void release(pg_conn* conn, bool keep) EXCLUDES(mutex_);
  // Keeps `conn` idle; closes the surplus after the linger. REQUIRES: mutex_
  // held, nobody waiting. Returns a connection for the caller to close, if
  // the surplus cannot wait for that.
  pg_conn* keepIdleLocked(pg_conn* conn) REQUIRES(mutex_);
  // Takes the longest unused idle connection out of the pool, for the caller
  // to close. REQUIRES: mutex_ held, a connection idle.
  pg_conn* takeLongestIdleLocked() REQUIRES(mutex_);
  // Starts the pool's own thread unless it runs already; false when it
  // cannot be started. REQUIRES: mutex_ held, the pool open.
  bool startMaintainerLocked() REQUIRES(mutex_);
  // The pool's own thread: closes surplus idle connections after the linger
  // and finishes abandoned connects. Ends when the pool closes.
  void maintain() EXCLUDES(mutex_);
  // Takes the next step of each connect whose socket `ready` reports, drops
  // those that failed or ran out of time, and frees or hands on their
  // slots. REQUIRES: mutex_ not held.
  void advanceConnects(std::vector<ConnectInProgress>& connects, const std::vector<short>& ready)
      EXCLUDES(mutex_);
  // Gives a slot that was counted in open_ to the longest waiter, whose
  // signal the caller signals once mutex_ is free, or frees it.
  std::shared_ptr<WakeSignal> freeSlotLocked() REQUIRES(mutex_);
  void freeSlot() EXCLUDES(mutex_);  // the same, taking mutex_ and signalling

  struct IdleConnection {
    pg_conn* conn;
    SteadyTime since;
  };

  const DatabaseConfig config_;
  const size_t maxOpen_;
  const std::chrono::milliseconds surplusIdleLinger_;
  const SettingsSources sources_;

  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  size_t open_ GUARDED_BY(mutex_) = 0;                  // idle, in use and being opened
  std::deque<IdleConnection> idle_ GUARDED_BY(mutex_);  // owned; longest unused first
  std::deque<Waiter*> waiters_ GUARDED_BY(mutex_);      // longest-waiting first
  // Connects given up on, for the pool's thread to take.
  std::vector<ConnectInProgress> abandoned_ GUARDED_BY(mutex_);
  // The pool's own thread, and what wakes it: a surplus it does not know of
  // yet, an abandoned connect, the pool's closing. Made together with the
  // first surplus or abandoned connect.
  std::thread maintainer_ GUARDED_BY(mutex_);
  std::shared_ptr<WakeSignal> maintainerWake_ GUARDED_BY(mutex_);
  bool maintainerWaitsForSurplus_ GUARDED_BY(mutex_) = false;  // no time set to close one
};

}  // namespace naj
