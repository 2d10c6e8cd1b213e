#include "database/database_lock.h"

#include <algorithm>
#include <vector>

namespace naj {

// One coroutine waiting for the lock: a request that wants the handle
// copied, or a run that wants the lock.
class DatabaseLock::Turn final : LimitWatch::Owner {
 public:
  // Request: copies `*source` into `*out`.
  Turn(DatabaseLock& lock, const WaitLimit& limit, const std::shared_ptr<ConnectionPool>* source,
       std::shared_ptr<ConnectionPool>* out)
      : lock_(lock), watch_(limit, *this), source_(source), out_(out) {}
  // Run: takes the lock.
  explicit Turn(DatabaseLock& lock) : lock_(lock), watch_(kNoWaitLimit, *this) {}
  ~Turn() {
    // Only a loop destroyed without running to its end leaves a turn queued
    // (a queued turn counts as the loop's outside work).
    if (queued_ && withdraw()) loop_->endOutsideWork();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> self) {
    loop_ = EventLoop::current();
    self_ = self;
    {
      MutexLock hold(lock_.mutex_);
      if (!lock_.held_) {
        takeLocked();
        return false;
      }
      // Counted before another thread can resume the turn.
      loop_->beginOutsideWork();
      lock_.waiters_.push_back(this);
      queued_ = true;
    }
    if (!watch_.arm(*loop_)) onLimit(false);
    return true;
  }
  // True when served; false when the limit ended the wait.
  bool await_resume() {
    watch_.disarm();
    return served_;
  }

  bool isRun() const { return out_ == nullptr; }
  // Serves the turn: the copy, or the lock. REQUIRES: the lock's mutex held
  // (by the caller, under the name the analysis cannot match to this one).
  void takeLocked() NO_THREAD_SAFETY_ANALYSIS {
    if (isRun()) {
      lock_.held_ = true;
    } else {
      *out_ = *source_;
    }
    served_ = true;
  }
  // Resumes a turn served by another thread. The turn may be gone as soon
  // as its coroutine runs again.
  void wake() {
    EventLoop* loop = loop_;
    std::coroutine_handle<> self = self_;
    loop->finishOutsideWork(self);
  }

 private:
  // Takes the turn off the queue: false when it was served meanwhile (its
  // waking is then on its way).
  bool withdraw() {
    MutexLock hold(lock_.mutex_);
    auto queued = std::find(lock_.waiters_.begin(), lock_.waiters_.end(), this);
    if (queued == lock_.waiters_.end()) return false;
    lock_.waiters_.erase(queued);
    return true;
  }

  void onLimit(bool fromTimer) override {
    if (!withdraw()) return;
    loop_->endOutsideWork();
    resumeAfterLimit(*loop_, self_, fromTimer);
  }

  DatabaseLock& lock_;
  LimitWatch watch_;
  const std::shared_ptr<ConnectionPool>* source_ = nullptr;
  std::shared_ptr<ConnectionPool>* out_ = nullptr;
  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> self_;
  bool queued_ = false;
  bool served_ = false;
};

Task<Error> DatabaseLock::copyShared(const std::shared_ptr<ConnectionPool>& db,
                                     const WaitLimit& limit, std::shared_ptr<ConnectionPool>* out) {
  {
    // The common case: no run under way, no wait.
    MutexLock hold(mutex_);
    if (!held_) {
      *out = db;
      co_return Error();
    }
  }
  if (co_await Turn(*this, limit, &db, out)) co_return Error();
  co_return limit.cause();
}

Task<> DatabaseLock::lockExclusive() { co_await Turn(*this); }

void DatabaseLock::unlockExclusive() {
  std::vector<Turn*> served;
  {
    MutexLock hold(mutex_);
    held_ = false;
    // The longest-waiting run gets the lock; requests ahead of it copy the
    // handle first, so none of them waits for one more run.
    while (!waiters_.empty() && !held_) {
      Turn* next = waiters_.front();
      waiters_.pop_front();
      next->takeLocked();
      served.push_back(next);
    }
    // Requests behind that run wait for it; those that are left when no run
    // waits copy the handle now.
  }
  for (Turn* turn : served) turn->wake();
}

}  // namespace naj
