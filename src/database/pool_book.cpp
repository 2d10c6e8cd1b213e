#include "database/pool_book.h"

#include <algorithm>

namespace naj {

PoolBook::PoolBook(size_t maxOpen, size_t maxIdle, std::chrono::milliseconds surplusLinger)
    : maxOpen_(maxOpen), maxIdle_(maxIdle), surplusLinger_(surplusLinger) {}

PoolBook::Taken PoolBook::take(Waiter* waiter, bool wantNew, SteadyTime now) {
  MutexLock lock(mutex_);
  Taken taken{TakeKind::kClosed, nullptr, {}};
  if (closed_) return taken;
  // What the timer would have closed by now goes first, so a late timer
  // changes nothing about what this take finds.
  closeDueSurplusLocked(now, taken.decision);
  // Idle connections exist only while nobody waits, so neither branch that
  // uses one passes a waiting operation.
  if (!idle_.empty() && !wantNew) {
    taken.kind = TakeKind::kIdle;
    taken.conn = idle_.back().conn;
    idle_.pop_back();
  } else if (open_ < maxOpen_) {
    ++open_;
    taken.kind = TakeKind::kSlot;
  } else if (!idle_.empty()) {
    // The slot of the longest unused connection becomes the new one's.
    taken.kind = TakeKind::kSlot;
    taken.decision.close.push_back(idle_.front().conn);
    idle_.pop_front();
  } else {
    taken.kind = TakeKind::kQueued;
    waiters_.push_back({waiter, wantNew});
  }
  askForTimerLocked(taken.decision);
  return taken;
}

bool PoolBook::withdraw(Waiter* waiter) {
  MutexLock lock(mutex_);
  auto queued = std::find_if(waiters_.begin(), waiters_.end(),
                             [waiter](const Queued& entry) { return entry.waiter == waiter; });
  if (queued == waiters_.end()) return false;
  waiters_.erase(queued);
  return true;
}

PoolBook::Decision PoolBook::release(PooledConn* conn, bool keep, SteadyTime now) {
  MutexLock lock(mutex_);
  Decision decision;
  if (!keep || closed_) {
    decision.close.push_back(conn);
    freeSlotLocked();
  } else if (!waiters_.empty()) {
    const Queued next = waiters_.front();
    waiters_.pop_front();
    if (next.wantNew) {
      decision.close.push_back(conn);
      next.waiter->slot = true;
    } else {
      next.waiter->handed = conn;
    }
    next.waiter->onServed();
  } else {
    const SteadyTime since = idle_.empty() ? now : std::max(now, idle_.back().since);
    idle_.push_back({conn, since});
  }
  if (!closed_) {
    closeDueSurplusLocked(now, decision);
    askForTimerLocked(decision);
  }
  return decision;
}

PoolBook::Decision PoolBook::freeSlot() {
  MutexLock lock(mutex_);
  Decision decision;
  freeSlotLocked();
  askForTimerLocked(decision);
  return decision;
}

PoolBook::Decision PoolBook::checkSurplus(SteadyTime now) {
  MutexLock lock(mutex_);
  Decision decision;
  timerAsked_ = false;  // this is that timer, or the caller has none
  closeDueSurplusLocked(now, decision);
  askForTimerLocked(decision);
  return decision;
}

void PoolBook::timerLost() {
  MutexLock lock(mutex_);
  timerAsked_ = false;
}

PoolBook::Decision PoolBook::close() {
  MutexLock lock(mutex_);
  Decision decision;
  if (closed_) return decision;
  closed_ = true;
  for (const Idle& entry : idle_) decision.close.push_back(entry.conn);
  open_ -= idle_.size();
  idle_.clear();
  // Each leaves the queue as it is told, so none is found queued once served.
  while (!waiters_.empty()) {
    Waiter* waiter = waiters_.front().waiter;
    waiters_.pop_front();
    waiter->closed = true;
    waiter->onServed();
  }
  return decision;
}

size_t PoolBook::openCount() const {
  MutexLock lock(mutex_);
  return open_;
}

size_t PoolBook::idleCount() const {
  MutexLock lock(mutex_);
  return idle_.size();
}

size_t PoolBook::waitingCount() const {
  MutexLock lock(mutex_);
  return waiters_.size();
}

bool PoolBook::isClosed() const {
  MutexLock lock(mutex_);
  return closed_;
}

void PoolBook::freeSlotLocked() {
  if (!closed_ && !waiters_.empty()) {
    Waiter* next = waiters_.front().waiter;
    waiters_.pop_front();
    next->slot = true;
    next->onServed();
    return;
  }
  --open_;
}

void PoolBook::closeDueSurplusLocked(SteadyTime now, Decision& decision) {
  while (idle_.size() > maxIdle_ && idle_.front().since + surplusLinger_ <= now) {
    decision.close.push_back(idle_.front().conn);
    idle_.pop_front();
    --open_;  // nobody waits while connections are idle
  }
}

void PoolBook::askForTimerLocked(Decision& decision) {
  if (closed_ || timerAsked_ || idle_.size() <= maxIdle_) return;
  timerAsked_ = true;
  decision.surplusCheckAt = idle_.front().since + surplusLinger_;
}

}  // namespace naj
