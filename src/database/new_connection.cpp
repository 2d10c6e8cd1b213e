/*
 * Drives a libpq connect without blocking: openConnection starts the attempt, then alternates
 * between waiting on the socket and calling advance, whose stored poll state selects the event for
 * the next wait. One ConnectInProgress owns the attempt throughout, so an early return closes it
 * unless it was moved to the caller.
 */
#include "database/new_connection.h"

#include <poll.h>

#include <new>
#include <vector>

#include "database/libpq_text.h"

namespace naj {

namespace {

void ignoreNotice(void*, const char*) {}

}  // namespace

Connection startConnection(const ConnectionSettings& settings) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  keywords.reserve(settings.parameters.size() + 1);
  values.reserve(settings.parameters.size() + 1);
  for (const auto& [keyword, value] : settings.parameters) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  // libpq reads both arrays up to the null keyword. The entries point into `settings`, which need
  // only live through the call because libpq copies them.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  Connection conn(
      PQconnectStartParams(keywords.data(), values.data(), settings.expandFirstDbname ? 1 : 0));
  // Null means libpq could not allocate the object; other start failures show up as
  // CONNECTION_BAD, which openConnection checks.
  if (!conn) throw std::bad_alloc();
  return conn;
}

short ConnectInProgress::events() const {
  return state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
}

ConnectInProgress::Step ConnectInProgress::advance(Error& error) {
  state = PQconnectPoll(conn.get());
  if (state == PGRES_POLLING_FAILED) {
    error = Error(connectionErrorText(conn.get()));
    return Step::kFailed;
  }
  if (state != PGRES_POLLING_OK) return Step::kWaiting;
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    error = Error(connectionErrorText(conn.get()));
    return Step::kFailed;
  }
  return Step::kDone;
}

Error openConnection(const ConnectionSettings& settings, const WaitLimit& limit,
                     std::optional<SteadyTime> deadline, Connection* out,
                     ConnectInProgress* unfinished) {
  ConnectInProgress connect;
  connect.conn = startConnection(settings);
  PQsetNoticeProcessor(connect.conn.get(), ignoreNotice, nullptr);
  if (PQstatus(connect.conn.get()) == CONNECTION_BAD) {
    return Error(connectionErrorText(connect.conn.get()));
  }

  connect.timeout = deadline;
  if (settings.connectTimeoutSeconds > 0) {
    SteadyTime connectEnd =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings.connectTimeoutSeconds);
    // The earlier end wins: with a deadline 5 seconds away, a connect timeout of 10 changes
    // nothing, while one of 3 replaces it.
    if (!connect.timeout || connectEnd < *connect.timeout) connect.timeout = connectEnd;
  }
  // libpq's rule: before the first PQconnectPoll, wait as if it had asked
  // for writing (the state's initial value). The socket may change as libpq
  // tries further addresses.
  for (;;) {
    switch (waitForSocket(connect.fd(), connect.events(), limit, connect.timeout)) {
      case SocketWait::kReady:
        break;
      case SocketWait::kLimit:
        // Moved out before returning, since `connect` would otherwise close the connection when it
        // goes out of scope.
        if (unfinished != nullptr) *unfinished = std::move(connect);
        return limit.cause();
      case SocketWait::kTimedOut:
        return Error("timeout expired");
    }
    Error error;
    switch (connect.advance(error)) {
      case ConnectInProgress::Step::kWaiting:
        // Resumes the outer loop, where fd() and events() are read afresh for the next wait.
        continue;
      case ConnectInProgress::Step::kFailed:
        return error;
      case ConnectInProgress::Step::kDone:
        *out = std::move(connect.conn);
        return Error();
    }
  }
}

}  // namespace naj
