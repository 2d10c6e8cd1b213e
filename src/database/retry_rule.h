#pragma once

#include "base/error.h"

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
// ordinary failure and is not repeated. Returns the last attempt's error.
// `attempt` is called as attempt(ConnectionSource) -> AttemptResult.
template <typename Attempt>
Error runWithRetries(Attempt&& attempt) {
  constexpr int kPooledAttempts = 2;
  for (int i = 0; i < kPooledAttempts; ++i) {
    AttemptResult result = attempt(ConnectionSource::kPooledOrNew);
    if (!result.brokenConnection) return result.error;
  }
  return attempt(ConnectionSource::kNew).error;
}

}  // namespace naj
