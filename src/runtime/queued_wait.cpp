#include "runtime/queued_wait.h"

#include <exception>

namespace naj {

QueuedWait::~QueuedWait() {
  // A subclass that forgot withdrawIfWaiting() would leave the wait in a
  // queue that another thread serves into freed memory.
  if (waiting_) std::terminate();
}

bool QueuedWait::await_suspend(std::coroutine_handle<> self) {
  loop_ = EventLoop::current();
  self_ = self;
  // Published to other threads by join(), under the queue's lock.
  if (!join()) return false;
  waiting_ = true;
  // The loop looks at the count only between turns, on this thread, so a
  // serve that came first (and has already counted its end) is no trouble.
  loop_->beginOutsideWork();
  if (watch_.arm(*loop_)) return true;
  // The limit had ended already (a client gone, a deadline passed while the
  // coroutine got here).
  if (!leave()) return true;  // served first: its resume is on its way
  loop_->endOutsideWork();
  waiting_ = false;
  limitEnded_ = true;
  return false;
}

void QueuedWait::onLimit() {
  // Served first: its resume is on its way, and the outcome stands.
  if (!leave()) return;
  loop_->endOutsideWork();
  limitEnded_ = true;
  loop_->resumeSoon(self_);
}

void QueuedWait::withdrawIfWaiting() {
  if (!waiting_) return;
  waiting_ = false;
  watch_.disarm();
  if (limitEnded_) {
    // Withdrawn at its limit already; only its resume is still queued.
    loop_->cancelResume(self_);
    return;
  }
  if (leave()) {
    loop_->endOutsideWork();
    return;
  }
  // Served, and its resume is in the loop's hands: served() ran under the
  // lock that leave() has just taken.
  loop_->cancelResume(self_);
  giveBack();
}

}  // namespace naj
