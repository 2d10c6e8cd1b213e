#pragma once

#include <coroutine>
#include <exception>

#include "database/connection_settings.h"
#include "database/new_connection.h"
#include "runtime/event_loop.h"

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
class StartConnection {
 public:
  explicit StartConnection(const ConnectionSettings& settings) : settings_(settings) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> self);
  // The started connection (check PQstatus); rethrows a failure to allocate.
  Connection await_resume();

  // Run by the connector thread.
  void run() noexcept;

 private:
  void start() noexcept;  // the call itself, on whichever thread

  const ConnectionSettings& settings_;
  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> self_;
  Connection started_;
  std::exception_ptr fault_;
};

}  // namespace naj
