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
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  Connection conn(
      PQconnectStartParams(keywords.data(), values.data(), settings.expandFirstDbname ? 1 : 0));
  if (!conn) throw std::bad_alloc();
  return conn;
}

Error openConnection(const ConnectionSettings& settings, const WaitLimit& limit,
                     std::optional<SteadyTime> deadline, Connection* out) {
  Connection conn = startConnection(settings);
  PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return Error(connectionErrorText(conn.get()));

  std::optional<SteadyTime> timeout = deadline;
  if (settings.connectTimeoutSeconds > 0) {
    SteadyTime connectEnd =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings.connectTimeoutSeconds);
    if (!timeout || connectEnd < *timeout) timeout = connectEnd;
  }
  // libpq's rule: before the first PQconnectPoll, wait as if it had asked
  // for writing. The socket may change as libpq tries further addresses.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return Error(connectionErrorText(conn.get()));
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (waitForSocket(PQsocket(conn.get()), events, limit, timeout)) {
      case SocketWait::kReady:
        break;
      case SocketWait::kLimit:
        return limit.cause();
      case SocketWait::kTimedOut:
        return Error("timeout expired");
    }
    state = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return Error(connectionErrorText(conn.get()));
  *out = std::move(conn);
  return Error();
}

}  // namespace naj
