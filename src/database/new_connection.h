#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "database/connection_settings.h"
#include "runtime/task.h"
#include "runtime/wait_limit.h"

namespace naj {

// Owns one libpq connection; closing it sends the Terminate message (when the
// connection is still up) and closes the socket.
struct ConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// Starts a connection attempt with `settings` (PQconnectStartParams); the
// result still has to be driven by PQconnectPoll. Never nullptr. Blocks
// while libpq resolves the host name (see StartConnection).
Connection startConnection(const ConnectionSettings& settings);

// Establishes a new connection with `settings` on the calling coroutine's
// loop: the start on the connector thread (StartConnection), then libpq's
// steps on the loop, waiting for its socket between them, so no thread waits
// in libpq. The attempt ends by `deadline` (when given) and by the settings'
// connect timeout.
//
// On success `*out` is ready for statements, in non-blocking mode, with
// server notices silenced (they would otherwise go to standard error). On
// failure the error is "timeout expired" (kTimedOut) when a limit passed,
// and libpq's text otherwise.
Task<Error> establishConnection(const ConnectionSettings& settings,
                                std::optional<SteadyTime> deadline, Connection* out);

}  // namespace naj
