#pragma once

#include <optional>

#include "runtime/cancel_signal.h"
#include "runtime/event_loop.h"
#include "runtime/wait_limit.h"

namespace naj {

// Watches a WaitLimit for a coroutine waiting on its loop: a loop timer for
// the deadline and a listener on the request's cancel signal. The owner is
// told once, on the loop's thread, that the limit has ended the wait, while
// the loop handles its events or timers: it resumes its coroutine with
// resumeSoon(), as everything on a loop does. Destroyed while it watches, it
// takes its timer and its listener with it.
class LimitWatch final : TimerTarget, CancelSignal::Listener {
 public:
  class Owner {
   public:
    virtual void onLimit() = 0;

   protected:
    ~Owner() = default;
  };

  LimitWatch(const WaitLimit& limit, Owner& owner) : limit_(limit), owner_(owner) {}
  ~LimitWatch() { disarm(); }
  LimitWatch(const LimitWatch&) = delete;
  LimitWatch& operator=(const LimitWatch&) = delete;

  // Starts watching on `loop`. False when the limit has ended already (the
  // owner is not told then).
  bool arm(EventLoop& loop);
  // Stops watching; the owner is not told after this. Idempotent.
  void disarm();

 private:
  void onTimer() override;
  void onCancelled() override;

  const WaitLimit& limit_;
  Owner& owner_;
  EventLoop* loop_ = nullptr;
  std::optional<EventLoop::Timer> timer_;
  bool listening_ = false;
};

}  // namespace naj
