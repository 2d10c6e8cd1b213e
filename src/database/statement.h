#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runtime/task.h"
#include "runtime/wait_limit.h"

namespace naj {

// What one statement did: its error, and whether its connection may serve
// the next statement. A connection that broke before the statement produced
// anything gives an error of ErrorKind::kBrokenConnection: the pool may
// repeat the operation on another connection.
struct StatementOutcome {
  Error error;
  // The connection is in a clean state and may serve the next statement.
  bool keepConnection = false;
};

// Runs `sql` as one simple query (text results) on `conn`, which must be
// idle and in non-blocking mode, and reads the first row's `columns` values
// as text into `*row`. The rest of the result is read to its end and
// discarded before returning.
//
// Errors: "sql: no rows in result set"; "sql: Scan error on column index %d,
// name %q: converting NULL to string is unsupported" (columns are read in
// order, the first failure stops the reading); "sql: expected %d destination
// arguments in Scan, not %d"; the server's error, also one reported while
// the rest of the result is read (a scan error takes precedence).
//
// When `limit` ends the wait after the statement went out, the server is
// asked to cancel it (`requestCancel`, which says whether a request went
// out), the statement's end is awaited for at most kCancelGrace, and the
// connection is not kept. The error is then the server's error for the
// cancelled statement, or limit.cause() when the first row had already
// arrived or the server did not answer in time.
//
// Waits on the calling coroutine's loop (SocketReady).
Task<StatementOutcome> queryFirstRow(PGconn* conn, const std::string& sql, const WaitLimit& limit,
                                     size_t columns, std::vector<std::string>* row,
                                     const std::function<bool()>& requestCancel);

// Runs the empty statement ";", waiting for its end until `deadline`: then
// the error is "timeout expired" (kTimedOut) and the connection is not kept.
// Any other failure is "driver: bad connection" (kBrokenConnection).
Task<StatementOutcome> pingConnection(PGconn* conn, SteadyTime deadline);

// How long a cancelled statement's connection is watched for the server's
// answer to the cancel request before the connection is given up. Short, so
// that a request whose server does not react still answers soon after its
// limit; a server that reacts answers within milliseconds.
inline constexpr std::chrono::milliseconds kCancelGrace{500};

}  // namespace naj
