#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "database/connection_settings.h"
#include "database/wait_limit.h"

namespace naj {

// Owns one libpq connection; closing it sends the Terminate message (when the
// connection is still up) and closes the socket.
struct ConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// Starts a connection attempt with `settings` (PQconnectStartParams); the
// result still has to be driven by PQconnectPoll. Never nullptr.
Connection startConnection(const ConnectionSettings& settings);

// Establishes a new connection with `settings`, in libpq's non-blocking
// mode, so that no thread waits in libpq beyond what `limit` and the
// settings' connect timeout allow. (Host name resolution inside libpq is the
// one step that no limit reaches.)
//
// On success `*out` is ready for statements, in non-blocking mode, with
// server notices silenced (they would otherwise go to standard error). On
// failure the error is limit.cause() when `limit` ended the attempt, "timeout
// expired" when the settings' connect timeout or `deadline` passed first,
// and libpq's text otherwise.
Error openConnection(const ConnectionSettings& settings, const WaitLimit& limit,
                     std::optional<SteadyTime> deadline, Connection* out);

}  // namespace naj
