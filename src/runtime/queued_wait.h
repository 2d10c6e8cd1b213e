#pragma once

#include <coroutine>

#include "runtime/event_loop.h"
#include "runtime/limit_watch.h"
#include "runtime/wait_limit.h"

namespace naj {

// Awaitable: a coroutine's place in a first-come queue that any thread may
// serve, the coroutine's own loop included (the pool's waiters, dbLock's, a
// request waiting for its connect on the connector thread), within a
// WaitLimit. This class does the part that is the same for every such wait,
// once: the registration with the coroutine's loop (EventLoop::current()),
// the outside-work count while it waits, the withdrawal when the limit ends
// the wait or the wait is destroyed, and the resume on its loop. A subclass
// says what joining and leaving the queue is, and what being served means
// (its outcome, filled in by the server).
//
// The protocol with the queue's owner, whose lock guards the queue:
// - join() and leave() are the subclass's, and each takes that lock for its
//   step: join() serves the wait at once (returns false) or queues it
//   (true); leave() takes it off the queue (true), or finds it served
//   already (false). Both run on the wait's loop.
// - The owner serves a queued wait under the same lock, in one step: it
//   takes the wait off the queue, fills in its outcome and calls served(),
//   which hands its resume to its loop. So whoever takes the lock next finds
//   the wait either queued or with its resume in its loop's hands, never in
//   between, and a wait is served or withdrawn, never both.
//
// co_await gives true when the wait was served and false when its limit
// ended it first (then it is off the queue and nothing was served). Of a
// limit and a serve in the same instant, whichever takes the lock first
// wins.
//
// Destroyed while it waits (runtime/task.h says when that happens), the
// wait leaves the queue; if the owner served it first, its resume is
// cancelled and the subclass gives back what it was served (giveBack()).
// REQUIRES: a subclass's destructor calls withdrawIfWaiting() first, while
// its outcome is still there.
class QueuedWait : LimitWatch::Owner {
 public:
  QueuedWait(const QueuedWait&) = delete;
  QueuedWait& operator=(const QueuedWait&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> self);
  bool await_resume() {
    watch_.disarm();
    waiting_ = false;
    return !limitEnded_;
  }

  // For the owner, under its lock, as the last step of serving this wait.
  void served() { loop_->finishOutsideWork(self_); }

 protected:
  explicit QueuedWait(const WaitLimit& limit) : watch_(limit, *this) {}
  // Ends the process when the subclass did not withdraw a waiting wait.
  ~QueuedWait();

  // See above: the first thing a subclass's destructor does.
  void withdrawIfWaiting();

 private:
  virtual bool join() = 0;
  virtual bool leave() = 0;
  // The wait is destroyed after it was served: hand back what it got (a
  // connection, the lock). Nothing by default.
  virtual void giveBack() {}

  void onLimit() override;

  LimitWatch watch_;
  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> self_;
  bool waiting_ = false;     // queued, or served and not yet resumed
  bool limitEnded_ = false;  // withdrawn at the limit
};

}  // namespace naj
