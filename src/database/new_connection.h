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

// A connect that has been started and not finished: the connection, what
// PQconnectPoll last asked to wait for, and when the attempt must end (the
// caller's deadline or the settings' connect timeout, if either was set).
struct ConnectInProgress {
  Connection conn;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  std::optional<SteadyTime> timeout;

  int fd() const { return PQsocket(conn.get()); }
  // The poll(2) events to wait for before the next step.
  short events() const;

  enum class Step {
    kWaiting,  // wait for events() on fd() again
    kDone,     // conn is ready for statements (as openConnection leaves it)
    kFailed,   // conn failed; `error` holds libpq's text
  };
  // Takes the next step after fd() reported events() (or an error).
  Step advance(Error& error);
};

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
//
// When `limit` ends the attempt while the connect is still under way and
// `unfinished` is given, the attempt is moved there instead of being closed,
// so that it can be finished without the request (see ConnectInProgress).
Error openConnection(const ConnectionSettings& settings, const WaitLimit& limit,
                     std::optional<SteadyTime> deadline, Connection* out,
                     ConnectInProgress* unfinished = nullptr);

}  // namespace naj
