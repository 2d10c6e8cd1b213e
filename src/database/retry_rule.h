#pragma once

#include "base/error.h"
#include "runtime/task.h"

namespace naj {

// Where one attempt of a pool operation takes its connection from.
enum class ConnectionSource {
  kPooledOrNew,  // an idle connection when there is one, else a new one
  kNew,          // always a new connection
};

// Runs a pool operation by the pool's retry rule: up to two attempts on a
// pooled or new connection, then one on a new connection, repeating only
// while an attempt fails with ErrorKind::kBrokenConnection (its connection
// turned out unusable before the operation did anything, and has been
// discarded). A failed connect is an ordinary failure and is not repeated.
// Gives the last attempt's error. `attempt` is called as
// attempt(ConnectionSource) -> Task<Error>, and must live until the returned
// task has finished.
template <typename Attempt>
Task<Error> runWithRetries(const Attempt& attempt) {
  constexpr int kPooledAttempts = 2;
  for (int i = 0; i < kPooledAttempts; ++i) {
    Error error = co_await attempt(ConnectionSource::kPooledOrNew);
    if (error.kind() != ErrorKind::kBrokenConnection) co_return error;
  }
  co_return co_await attempt(ConnectionSource::kNew);
}

}  // namespace naj
