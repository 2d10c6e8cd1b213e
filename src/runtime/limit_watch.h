#pragma once

#include <coroutine>
#include <optional>

#include "runtime/cancel_signal.h"
#include "runtime/event_loop.h"
#include "runtime/wait_limit.h"

namespace naj {

// Watches a WaitLimit for a coroutine waiting on its loop: a loop timer for
// the deadline and a listener on the request's cancel signal. The owner is
// told once, on the loop's thread, that the limit has ended the wait.
class LimitWatch final : TimerTarget, CancelSignal::Listener {
 public:
  class Owner {
   public:
    // `fromTimer`: called by the loop's timers, after the turn's events, so
    // the owner may resume its coroutine directly; otherwise it is called
    // while the loop handles events and resumes it with resumeSoon().
    virtual void onLimit(bool fromTimer) = 0;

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

// Resumes `self` the way LimitWatch::Owner::onLimit may: at once when called
// from a timer, after the turn's events otherwise.
inline void resumeAfterLimit(EventLoop& loop, std::coroutine_handle<> self, bool fromTimer) {
  if (fromTimer) {
    self.resume();
  } else {
    loop.resumeSoon(self);
  }
}

}  // namespace naj
