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
// while libpq resolves the host name.
Connection startConnection(const ConnectionSettings& settings);

// The end of a connect that began now with `settings`: the earlier of
// `deadline` and the settings' connect timeout, if either is set.
std::optional<SteadyTime> connectDeadline(const ConnectionSettings& settings,
                                          std::optional<SteadyTime> deadline);

// Makes a whole connect with `settings` on the calling coroutine's loop: the
// start, then libpq's steps (TCP, TLS handshake, start-up, authentication),
// waiting for its socket between them. Each step runs on the loop's thread
// and holds it for as long as it takes: the host name lookup in the start,
// the SCRAM hashing in a step of the authentication. That is the connector
// thread's work (database/connector.h); the request loops wait for it there.
// The attempt ends by `deadline` (when given; one passed already ends it
// before the start).
//
// On success `*out` is ready for statements, in non-blocking mode, with
// server notices silenced (they would otherwise go to standard error). On
// failure the error is "timeout expired" (kTimedOut) when the deadline passed, and
// libpq's text otherwise.
Task<Error> connectOnThisLoop(const ConnectionSettings& settings,
                              std::optional<SteadyTime> deadline, Connection* out);

}  // namespace naj
