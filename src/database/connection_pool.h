#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/connection_settings.h"
#include "database/pool_book.h"
#include "database/retry_rule.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "runtime/wait_limit.h"

namespace naj {

struct ConnectOutcome;

// A pool of PostgreSQL connections made from one DatabaseConfig, used by
// coroutines on event loops.
//
// The rules (PoolBook keeps them): creating a pool makes no connection;
// connections are opened on demand, at most `maxOpen` at once, so that a
// burst of requests cannot take every connection slot of a server that others
// share; an operation that finds every slot taken waits first-come for one;
// kMaxIdle free connections are kept without limit and those beyond that for
// `surplusIdleLinger`. Each new connection works out its settings anew from
// the configuration and the current environment (resolveConnectionSettings).
//
// Everything waits on the loop of the coroutine that asks: libpq's
// asynchronous interface with its socket in that loop's epoll set for the
// wait, loop timers for limits and for the surplus's linger. Connects are
// the exception: each is made whole on the connector thread
// (ConnectOnConnector), and the operation waits on its loop for the outcome,
// so no login step (a TLS handshake, a SCRAM hash) holds a request loop. A
// connection moves between threads with the operations that use it (it
// belongs to the book while free, to one operation while in use). A connect
// that its request gives up on goes on, on the connector thread, within the
// settings' connect timeout or kAbandonedConnectTime, and the connection then
// serves the next operation like any freed one: on a machine so busy that
// connects outlast the requests' limits, each abandoned connect would
// otherwise leave its slot to the next request, which would start over and
// give up too.
//
// A connection found unusable (closed by the server, broken, or carrying a
// cancelled statement) is discarded; an operation that finds its connection
// broken is repeated by runWithRetries (retry_rule.h). close(): idle
// connections are closed at once (the Terminate message, then the socket),
// connections in use and connects under way when their operation ends;
// waiting operations and every later one fail with "sql: database is closed"
// before sending anything.
//
// Held by shared_ptr (its connects and timers keep it alive). Thread-safe:
// operations on several loops and close() from any thread may overlap.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static constexpr size_t kMaxIdle = 2;
  // How long a connect goes on when the settings set no connect timeout.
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
  // expired" (kTimedOut) when either limit passed; "driver: bad connection"
  // (kBrokenConnection) when the statement fails on an established
  // connection; "sql: database is closed" (kClosed).
  Task<Error> ping(SteadyTime deadline);

  // Runs `statement` as one simple query under `limit` and reads the first
  // row's `columns` values as text into `*row` (see queryFirstRow in
  // statement.h for the errors). Further errors: "sql: database is closed"
  // (kClosed) when the pool was closed before the statement went anywhere
  // (nothing was sent); limit.cause() when the limit ended the wait before
  // the statement went to a connection (nothing is then sent) or during a
  // connect; the connect error as the client words it.
  Task<Error> queryRow(const std::string& statement, const WaitLimit& limit, size_t columns,
                       std::vector<std::string>* row);

  // Closes the pool (see above). Idempotent.
  void close();

  // Connections open or being opened right now, and operations waiting for
  // one. For tests.
  size_t openCount() const { return book_.openCount(); }
  size_t waitingCount() const { return book_.waitingCount(); }

 private:
  class Lease;
  class QueuePlace;

  // A connection for one attempt of an operation, in `*out`. Errors: "sql:
  // database is closed" (kClosed), limit.cause(), the connect error.
  Task<Error> acquire(ConnectionSource source, const WaitLimit& limit,
                      std::optional<SteadyTime> connectDeadline, Lease* out);
  // Connects in a slot taken for the caller, waiting for it within `limit`.
  Task<Error> connectInSlot(const WaitLimit& limit, std::optional<SteadyTime> connectDeadline,
                            Lease* out);
  // Makes a PooledConn of a connect's outcome in the slot taken for it, or
  // frees the slot and gives the error.
  Error admit(ConnectOutcome outcome, const ConnectionSettings& settings, PooledConn** made);
  // The outcome of a connect its request gave up on: the connection joins
  // the free ones, a failure frees the slot.
  void adopt(ConnectOutcome outcome, const ConnectionSettings& settings);
  // Closes the surplus once it has lingered (PoolBook::checkSurplus).
  static Spawned closeSurplusAt(EventLoop& loop, std::shared_ptr<ConnectionPool> pool,
                                SteadyTime when);
  // Carries out what the book decided: closes connections, sets the surplus
  // timer. (The book has woken the waiters it served.)
  void carryOut(PoolBook::Decision decision);

  const DatabaseConfig config_;
  const SettingsSources sources_;
  PoolBook book_;
};

}  // namespace naj
