#pragma once

#include <utility>

#include "base/error.h"
#include "runtime/task.h"

namespace naj {

// Where one attempt of a pool operation takes its connection from.
enum class ConnectionSource {
  kPooledOrNew,  // an idle connection when there is one, else a new one
  kNew,          // always a new connection
};

// The result of one attempt of a pool operation.
struct AttemptResult {
  Error error;
  // The connection turned out unusable (closed by the server, broken) before
  // the operation did anything; the connection has been discarded.
  bool brokenConnection = false;
};

// Runs a pool operation by the pool's retry rule: up to two attempts on a
// pooled or new connection, then one on a new connection, repeating only
// while an attempt reports a broken connection. A failed connect is an
// ordinary failure and is not repeated. Gives the last attempt's error.
// `attempt` is called as attempt(ConnectionSource) -> Task<AttemptResult>,
// and must live until the returned task has finished.
template <typename Attempt>
Task<Error> runWithRetries(const Attempt& attempt) {
  constexpr int kPooledAttempts = 2;
  for (int i = 0; i < kPooledAttempts; ++i) {
    AttemptResult result = co_await attempt(ConnectionSource::kPooledOrNew);
    if (!result.brokenConnection) co_return std::move(result.error);
  }
  AttemptResult last = co_await attempt(ConnectionSource::kNew);
  co_return std::move(last.error);
}

}  // namespace naj
