#pragma once

#include <exception>

#include "database/connection_settings.h"
#include "database/new_connection.h"
#include "runtime/queued_wait.h"

namespace naj {

// Awaitable: starts a connection attempt with `settings`
// (PQconnectStartParams) on the process's connector thread and resumes the
// awaiting coroutine on its loop (EventLoop::current()) with the started
// connection, which PQconnectPoll then drives on the loop.
//
// libpq resolves the host name inside that call, synchronously, so the call
// is kept off the loops; one thread takes the starts one after the other
// (connects are rare: the pool keeps its connections). When that thread
// cannot be started, the start runs on the loop itself.
//
// A QueuedWait without limit. Served means: the connector thread has made
// the start. It makes it from a copy of the settings, so a wait destroyed
// meanwhile (runtime/task.h) leaves at once, and the start made for it is
// closed.
class StartConnection final : public QueuedWait {
 public:
  explicit StartConnection(const ConnectionSettings& settings)
      : QueuedWait(kNoWaitLimit), settings_(settings) {}
  ~StartConnection() { withdrawIfWaiting(); }

  // The started connection (check PQstatus); rethrows a failure to allocate.
  Connection await_resume();

 private:
  friend class ConnectorThread;

  bool join() override;
  bool leave() override;

  const ConnectionSettings& settings_;  // read by join() only
  // The outcome, written by whoever made the start.
  Connection started_;
  std::exception_ptr fault_;
};

}  // namespace naj
