#include "database/connection_pool.h"

#include <libpq-fe.h>

#include <utility>

#include "database/new_connection.h"
#include "database/statement.h"

namespace {

const char kClosedText[] = "sql: database is closed";

}  // namespace

ConnectionPool::ConnectionPool(DatabaseConfig config, SettingsSources sources)
    : config_(std::move(config)), sources_(std::move(sources)) {}

ConnectionPool::~ConnectionPool() { close(); }

void ConnectionPool::close() {
  std::vector<pg_conn*> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
  }
  // Connections are in non-blocking mode, so closing them never waits.
  for (pg_conn* conn : idle) PQfinish(conn);
}

Error ConnectionPool::acquire(ConnectionSource source, const WaitLimit& limit, pg_conn** out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Error(kClosedText);
    if (source == ConnectionSource::kPooledOrNew && !idle_.empty()) {
      *out = idle_.back();
      idle_.pop_back();
      return Error();
    }
  }
  ConnectionSettings settings;
  if (Error error = resolveConnectionSettings(config_, sources_, &settings)) return error;
  Connection conn;
  if (Error error = openConnection(settings, limit, &conn)) return error;
  // A close() during the connect also covers this connection.
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return Error(kClosedText);
  *out = conn.release();
  return Error();
}

void ConnectionPool::release(pg_conn* conn, bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep && !closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(conn);
      return;
    }
  }
  PQfinish(conn);
}

Error ConnectionPool::ping() {
  return runWithRetries([this](ConnectionSource source) -> AttemptResult {
    pg_conn* conn = nullptr;
    if (Error error = acquire(source, WaitLimit{}, &conn)) return {std::move(error), false};
    StatementOutcome outcome = pingConnection(conn);
    release(conn, outcome.keepConnection);
    return {std::move(outcome.error), outcome.brokenConnection};
  });
}

Error ConnectionPool::queryRow(const std::string& statement, const WaitLimit& limit, size_t columns,
                               std::vector<std::string>* row) {
  return runWithRetries([&](ConnectionSource source) -> AttemptResult {
    if (Error expired = limit.expired()) return {std::move(expired), false};
    pg_conn* conn = nullptr;
    if (Error error = acquire(source, limit, &conn)) return {std::move(error), false};
    // The limit may have passed while a connection was found: then nothing
    // is sent, and the connection stays fit for the next user.
    if (Error expired = limit.expired()) {
      release(conn, true);
      return {std::move(expired), false};
    }
    StatementOutcome outcome = queryFirstRow(conn, statement, limit, columns, row);
    release(conn, outcome.keepConnection);
    return {std::move(outcome.error), outcome.brokenConnection};
  });
}
