#include "database/statement.h"

#include <sys/epoll.h>

#include <optional>

#include "base/log_escape.h"
#include "database/libpq_text.h"
#include "database/socket_ready.h"

namespace naj {

namespace {

bool isErrorResult(const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
         status == PGRES_NONFATAL_ERROR;
}

// Sends what libpq still holds of the statement. Returns kReady when it is
// all out or the connection failed (the failure then shows when reading).
Task<SocketWait> flushStatement(PGconn* conn, const WaitLimit& limit,
                                std::optional<SteadyTime> hardDeadline = std::nullopt) {
  for (;;) {
    if (PQflush(conn) != 1) co_return SocketWait::kReady;
    SocketWait wait = co_await SocketReady(PQsocket(conn), EPOLLOUT | EPOLLIN, limit, hardDeadline);
    if (wait != SocketWait::kReady) co_return wait;
    // The server may wait for us to read before it accepts more.
    if (!PQconsumeInput(conn)) co_return SocketWait::kReady;
  }
}

// Waits until PQgetResult can answer without blocking. A connection that
// fails meanwhile counts as ready: PQgetResult then reports the failure.
Task<SocketWait> awaitResult(PGconn* conn, const WaitLimit& limit,
                             std::optional<SteadyTime> hardDeadline = std::nullopt) {
  while (PQisBusy(conn)) {
    int fd = PQsocket(conn);
    if (fd < 0) break;
    SocketWait wait = co_await SocketReady(fd, EPOLLIN, limit, hardDeadline);
    if (wait != SocketWait::kReady) co_return wait;
    if (!PQconsumeInput(conn)) break;
  }
  co_return SocketWait::kReady;
}

Error scanRow(const PGresult* result, size_t columns, std::vector<std::string>* row) {
  size_t fields = static_cast<size_t>(PQnfields(result));
  if (fields != columns) {
    return Error("sql: expected " + std::to_string(fields) +
                 " destination arguments in Scan, not " + std::to_string(columns));
  }
  row->clear();
  row->reserve(columns);
  for (int i = 0; i < static_cast<int>(fields); ++i) {
    if (PQgetisnull(result, 0, i)) {
      return Error("sql: Scan error on column index " + std::to_string(i) + ", name " +
                   quotedForLog(PQfname(result, i)) + ": converting NULL to string is unsupported");
    }
    row->emplace_back(PQgetvalue(result, 0, i), static_cast<size_t>(PQgetlength(result, 0, i)));
  }
  return Error();
}

// What the results of one statement have shown so far.
struct ResultState {
  bool firstRowSeen = false;
  Error scanError;
  Error serverError;  // the first one

  void take(const PGresult* result, size_t columns, std::vector<std::string>* row) {
    if (PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
      if (!firstRowSeen) {
        firstRowSeen = true;
        scanError = scanRow(result, columns, row);
      }
    } else if (isErrorResult(result) && !serverError) {
      serverError = Error(resultErrorText(result));
    }
  }
};

StatementOutcome finished(PGconn* conn, const ResultState& state) {
  const bool broken = PQstatus(conn) == CONNECTION_BAD;
  if (!state.firstRowSeen) {
    if (broken) {
      const std::string& text =
          state.serverError ? state.serverError.message() : connectionErrorText(conn);
      return {Error(ErrorKind::kBrokenConnection, text), false};
    }
    if (state.serverError) return {state.serverError, true};
    return {Error("sql: no rows in result set"), true};
  }
  if (state.scanError) return {state.scanError, !broken};
  if (state.serverError) return {state.serverError, !broken};
  if (broken) return {Error(connectionErrorText(conn)), false};
  return {Error(), true};
}

// The limit ended the wait after the statement went out.
Task<StatementOutcome> cancelStatement(PGconn* conn, const WaitLimit& limit, ResultState state,
                                       const std::function<bool()>& requestCancel) {
  Error cause = limit.cause();
  // Without a cancel request the statement's end is not worth waiting for:
  // the connection is closed, and the server ends the statement when it
  // notices.
  if (!requestCancel()) co_return StatementOutcome{std::move(cause), false};
  // Results are watched without the request's limit (it has fired), only
  // until the grace ends; rows that still arrive are dropped.
  const SteadyTime graceEnd = std::chrono::steady_clock::now() + kCancelGrace;
  std::vector<std::string> ignored;
  while (co_await awaitResult(conn, kNoWaitLimit, graceEnd) == SocketWait::kReady) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    state.take(result, 0, &ignored);
    PQclear(result);
  }
  Error error = !state.firstRowSeen && state.serverError ? state.serverError : cause;
  co_return StatementOutcome{std::move(error), false};
}

Error badConnection() { return Error(ErrorKind::kBrokenConnection, "driver: bad connection"); }

Error pingTimedOut() { return Error(ErrorKind::kTimedOut, "timeout expired"); }

}  // namespace

Task<StatementOutcome> queryFirstRow(PGconn* conn, const std::string& sql, const WaitLimit& limit,
                                     size_t columns, std::vector<std::string>* row,
                                     const std::function<bool()>& requestCancel) {
  if (!PQsendQuery(conn, sql.c_str())) {
    const ErrorKind kind =
        PQstatus(conn) == CONNECTION_BAD ? ErrorKind::kBrokenConnection : ErrorKind::kPlain;
    co_return StatementOutcome{Error(kind, connectionErrorText(conn)), false};
  }
  // Rows arrive one by one, so the first can be read while the rest is
  // still on its way and a large result is never held whole.
  PQsetSingleRowMode(conn);
  ResultState state;
  if (co_await flushStatement(conn, limit) != SocketWait::kReady) {
    co_return co_await cancelStatement(conn, limit, std::move(state), requestCancel);
  }
  for (;;) {
    if (co_await awaitResult(conn, limit) != SocketWait::kReady) {
      co_return co_await cancelStatement(conn, limit, std::move(state), requestCancel);
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    state.take(result, columns, row);
    PQclear(result);
  }
  co_return finished(conn, state);
}

Task<StatementOutcome> pingConnection(PGconn* conn, SteadyTime deadline) {
  if (!PQsendQuery(conn, ";")) co_return StatementOutcome{badConnection(), false};
  bool answered = false;
  bool failed = false;
  if (co_await flushStatement(conn, kNoWaitLimit, deadline) == SocketWait::kTimedOut) {
    co_return StatementOutcome{pingTimedOut(), false};
  }
  for (;;) {
    if (co_await awaitResult(conn, kNoWaitLimit, deadline) == SocketWait::kTimedOut) {
      co_return StatementOutcome{pingTimedOut(), false};
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    if (PQresultStatus(result) == PGRES_EMPTY_QUERY) {
      answered = true;
    } else {
      failed = true;
    }
    PQclear(result);
  }
  if (!answered || failed || PQstatus(conn) == CONNECTION_BAD) {
    co_return StatementOutcome{badConnection(), false};
  }
  co_return StatementOutcome{Error(), true};
}

}  // namespace naj
