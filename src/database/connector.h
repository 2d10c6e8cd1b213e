#pragma once

#include <functional>
#include <optional>

#include "base/error.h"
#include "database/connection_settings.h"
#include "database/new_connection.h"
#include "runtime/queued_wait.h"
#include "runtime/task.h"
#include "runtime/wait_limit.h"

namespace naj {

// What one connect came to: a connection ready for statements
// (connectOnThisLoop's), or its error.
struct ConnectOutcome {
  Error error;
  Connection conn;  // set exactly when there is no error
};

// Takes the outcome of a connect that its wait gave up on (its limit ended
// the wait, or its frame was destroyed): on the connector thread once the
// connect ends, or on the wait's loop when the wait is destroyed after it
// was served. Without one, such a connect is dropped: taken off the queue
// before it starts, closed once it ends.
using AbandonedConnect = std::function<void(ConnectOutcome)>;

// Awaitable: a whole connect with `settings` (connectOnThisLoop: the host
// name lookup, TCP, the TLS handshake, start-up and authentication with its
// SCRAM hashing), made on the process's connector thread, so that none of it
// runs on the loop that waits. That thread runs an event loop of its own: it
// takes the connects first come, first served, and drives them one at a
// time (connector.cpp says why), waiting for their sockets on its loop; each
// step of a connect holds that loop (a host name lookup, a SCRAM hash), never
// a request's. The thread is made at the first connect and kept for the
// process's life; when it cannot be made, the wait is served at once with
// that error.
//
// The connect ends by `deadline` and by the settings' connect timeout
// (connectDeadline, counted from the co_await), the wait in the
// connector's queue included: then its error is "timeout expired".
//
// A QueuedWait within `limit`. Served means: the connect has ended, and
// takeOutcome() gives its outcome. A limit that ends the wait first (false
// from co_await) leaves the connect to `abandoned`: queued, it still runs
// when it reaches the queue's head; under way, it goes on to its end. The connector makes
// its connect from copies of the settings and of `abandoned`, so the wait
// may go at any time (runtime/task.h).
class ConnectOnConnector final : public QueuedWait {
 public:
  ConnectOnConnector(const ConnectionSettings& settings, std::optional<SteadyTime> deadline,
                     const WaitLimit& limit, AbandonedConnect abandoned = {})
      : QueuedWait(limit),
        settings_(settings),
        deadline_(deadline),
        abandoned_(std::move(abandoned)) {}
  ~ConnectOnConnector() { withdrawIfWaiting(); }

  // The outcome of a served wait; once.
  ConnectOutcome takeOutcome() { return std::move(outcome_); }

 private:
  friend class Connector;

  bool join() override;
  bool leave() override;
  void giveBack() override;

  const ConnectionSettings& settings_;  // read by join() only
  const std::optional<SteadyTime> deadline_;
  AbandonedConnect abandoned_;
  // Written by whoever served the wait, read once it has resumed.
  ConnectOutcome outcome_;
};

// A connect on the connector thread that the calling coroutine waits for to
// its end (ConnectOnConnector without limit): success, "timeout expired" by
// `deadline` or the settings' connect timeout, libpq's text otherwise.
Task<Error> establishConnection(const ConnectionSettings& settings,
                                std::optional<SteadyTime> deadline, Connection* out);

}  // namespace naj
