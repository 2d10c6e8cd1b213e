#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>

#include "runtime/event_loop.h"
#include "runtime/limit_watch.h"
#include "runtime/wait_limit.h"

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
// Destroyed while it waits, it takes the descriptor out of the set and its
// timers and listener with it.
class SocketReady final : IoWatch, TimerTarget, LimitWatch::Owner {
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
  void onTimer() override;  // the hard deadline
  void onLimit() override;
  // Ends the wait with `outcome` once; the caller resumes the coroutine.
  bool end(SocketWait outcome);

  const int fd_;
  const std::uint32_t events_;
  const WaitLimit& limit_;
  const std::optional<SteadyTime> hardDeadline_;
  LimitWatch limitWatch_;

  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> waiter_;
  bool watched_ = false;
  std::optional<EventLoop::Timer> timer_;
  bool waiting_ = false;
  SocketWait outcome_ = SocketWait::kReady;
};

}  // namespace naj
