#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>

#include "database/wait_limit.h"
#include "http/cancel_signal.h"
#include "http/event_loop.h"

namespace naj {

// Awaitable: resumes the awaiting coroutine on its loop (EventLoop::current())
// once `fd` reports one of `events` (EPOLLIN, EPOLLOUT; an error or hang-up
// counts as ready), `limit` ends the wait, or `hardDeadline` passes,
// whichever comes first; co_await gives which (SocketWait).
//
// The descriptor is in the loop's epoll set only while the wait lasts: a
// database connection moves between loops with its requests, and the loop
// that closes it may be another, so no set keeps it between waits. Callers
// try their read or write first and wait only when it would block.
class SocketReady final : IoWatch, TimerTarget, CancelSignal::Listener {
 public:
  SocketReady(int fd, std::uint32_t events, const WaitLimit& limit,
              std::optional<SteadyTime> hardDeadline = std::nullopt);
  ~SocketReady();
  SocketReady(const SocketReady&) = delete;
  SocketReady& operator=(const SocketReady&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> self);
  SocketWait await_resume() const noexcept { return outcome_; }

 private:
  void onIoEvents(std::uint32_t events) override;
  void onTimer() override;
  void onCancelled() override;
  // Ends the wait with `outcome` once; the caller resumes the coroutine.
  bool end(SocketWait outcome);

  const int fd_;
  const std::uint32_t events_;
  const WaitLimit& limit_;
  std::optional<SteadyTime> nearest_;  // the deadline the timer is set for
  bool hardIsNearest_ = false;

  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> waiter_;
  bool watched_ = false;
  std::optional<EventLoop::Timer> timer_;
  bool waiting_ = false;
  SocketWait outcome_ = SocketWait::kReady;
};

}  // namespace naj
