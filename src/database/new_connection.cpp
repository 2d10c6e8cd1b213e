/*
 * Opens libpq connections without blocking on the socket: an attempt is started from the settings,
 * then polled, with the coroutine suspended until the socket is ready for the next step. The
 * polling loop obeys only the deadline it is passed, so a caller that wants the settings' connect
 * timeout to count must first merge it in with connectDeadline.
 */
#include "database/new_connection.h"

#include <sys/epoll.h>

#include <chrono>
#include <new>
#include <vector>

#include "database/libpq_text.h"
#include "database/socket_ready.h"

namespace naj {

namespace {

void ignoreNotice(void*, const char*) {}

}  // namespace

Connection startConnection(const ConnectionSettings& settings) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  // One extra place for the null that ends each array; the pointers borrow from
  // settings.parameters.
  keywords.reserve(settings.parameters.size() + 1);
  values.reserve(settings.parameters.size() + 1);
  for (const auto& [keyword, value] : settings.parameters) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  Connection conn(
      PQconnectStartParams(keywords.data(), values.data(), settings.expandFirstDbname ? 1 : 0));
  if (!conn) throw std::bad_alloc();
  return conn;
}

std::optional<SteadyTime> connectDeadline(const ConnectionSettings& settings,
                                          std::optional<SteadyTime> deadline) {
  if (settings.connectTimeoutSeconds > 0) {
    SteadyTime connectEnd =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings.connectTimeoutSeconds);
    // With a timeout of 10 s, a deadline 3 s away stays, while one 30 s away, or none, becomes 10
    // s from now.
    if (!deadline || connectEnd < *deadline) deadline = connectEnd;
  }
  return deadline;
}

Task<Error> connectOnThisLoop(const ConnectionSettings& settings,
                              std::optional<SteadyTime> deadline, Connection* out) {
  // A connect that waited in the queue past its end is not started at all.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    co_return Error(ErrorKind::kTimedOut, "timeout expired");
  }
  Connection conn = startConnection(settings);
  PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) co_return Error(connectionErrorText(conn.get()));

  // libpq's rule: before the first PQconnectPoll, wait as if it had asked
  // for writing. The socket may change as libpq tries further addresses.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    const std::uint32_t events = state == PGRES_POLLING_READING ? EPOLLIN : EPOLLOUT;
    // A failed socket also counts as ready, so PQconnectPoll gets to report the error.
    if (co_await SocketReady(PQsocket(conn.get()), events, kNoWaitLimit, deadline) ==
        SocketWait::kTimedOut) {
      co_return Error(ErrorKind::kTimedOut, "timeout expired");
    }
    state = PQconnectPoll(conn.get());
    if (state == PGRES_POLLING_FAILED) co_return Error(connectionErrorText(conn.get()));
    if (state == PGRES_POLLING_OK) break;
  }
  // Without this mode PQflush would block the loop's thread instead of returning 1, which
  // flushStatement relies on to wait.
  if (PQsetnonblocking(conn.get(), 1) != 0) co_return Error(connectionErrorText(conn.get()));
  *out = std::move(conn);
  co_return Error();
}

}  // namespace naj
