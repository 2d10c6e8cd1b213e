#include "database/database_lock.h"

#include <algorithm>

#include "runtime/queued_wait.h"

namespace naj {

// One coroutine's place in the lock's queue: a request that wants the handle
// copied, or a run that wants the lock. Served means: the handle copied, or
// the lock taken.
class DatabaseLock::QueuePlace final : public QueuedWait {
 public:
  // Request: copies `*source` into `*out`.
  QueuePlace(DatabaseLock& lock, const WaitLimit& limit,
             const std::shared_ptr<ConnectionPool>* source, std::shared_ptr<ConnectionPool>* out)
      : QueuedWait(limit), lock_(lock), source_(source), out_(out) {}
  // Run: takes the lock.
  explicit QueuePlace(DatabaseLock& lock) : QueuedWait(kNoWaitLimit), lock_(lock) {}
  ~QueuePlace() { withdrawIfWaiting(); }

  bool isRun() const { return out_ == nullptr; }
  // Serves the place: the copy, or the lock. REQUIRES: the lock's mutex held
  // (by the caller, under the name the analysis cannot match to this one).
  void takeLocked() NO_THREAD_SAFETY_ANALYSIS {
    if (isRun()) {
      lock_.held_ = true;
    } else {
      *out_ = *source_;
    }
  }

 private:
  bool join() override {
    MutexLock hold(lock_.mutex_);
    if (!lock_.held_) {
      takeLocked();
      return false;
    }
    lock_.waiters_.push_back(this);
    return true;
  }
  bool leave() override {
    MutexLock hold(lock_.mutex_);
    auto queued = std::find(lock_.waiters_.begin(), lock_.waiters_.end(), this);
    if (queued == lock_.waiters_.end()) return false;
    lock_.waiters_.erase(queued);
    return true;
  }
  // A run handed the lock that it will not use passes it on; a copy needs
  // nothing.
  void giveBack() override {
    if (isRun()) lock_.unlockExclusive();
  }

  DatabaseLock& lock_;
  const std::shared_ptr<ConnectionPool>* source_ = nullptr;
  std::shared_ptr<ConnectionPool>* out_ = nullptr;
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
  if (co_await QueuePlace(*this, limit, &db, out)) co_return Error();
  co_return limit.cause();
}

Task<> DatabaseLock::lockExclusive() { co_await QueuePlace(*this); }

void DatabaseLock::unlockExclusive() {
  MutexLock hold(mutex_);
  held_ = false;
  // The longest-waiting run gets the lock; requests ahead of it copy the
  // handle first, so none of them waits for one more run. Requests behind
  // that run wait for it; those that are left when no run waits copy the
  // handle now.
  while (!waiters_.empty() && !held_) {
    QueuePlace* next = waiters_.front();
    waiters_.pop_front();
    next->takeLocked();
    next->served();
  }
}

size_t DatabaseLock::waitingCount() {
  MutexLock hold(mutex_);
  return waiters_.size();
}

}  // namespace naj
