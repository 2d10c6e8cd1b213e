#include "database/socket_ready.h"

#include <sys/epoll.h>

namespace naj {

SocketReady::SocketReady(int fd, std::uint32_t events, const WaitLimit& limit,
                         std::optional<SteadyTime> hardDeadline)
    : fd_(fd), events_(events), limit_(limit), nearest_(limit.deadline) {
  if (hardDeadline && (!nearest_ || *hardDeadline < *nearest_)) {
    nearest_ = hardDeadline;
    hardIsNearest_ = true;
  }
}

SocketReady::~SocketReady() {
  // A coroutine destroyed while it waits (its loop stopped) leaves nothing
  // registered behind.
  if (waiting_) end(SocketWait::kLimit);
}

bool SocketReady::await_ready() {
  if (limit_.cancel != nullptr && limit_.cancel->fired()) {
    outcome_ = SocketWait::kLimit;
    return true;
  }
  if (nearest_ && std::chrono::steady_clock::now() >= *nearest_) {
    outcome_ = hardIsNearest_ ? SocketWait::kTimedOut : SocketWait::kLimit;
    return true;
  }
  return false;
}

bool SocketReady::await_suspend(std::coroutine_handle<> self) {
  loop_ = EventLoop::current();
  // Level-triggered: the set holds the descriptor for this one wait, and
  // whatever is pending when it joins is reported at once.
  if (fd_ < 0 || loop_->watch(fd_, events_ | EPOLLRDHUP, this)) {
    // libpq reports the connection's failure at its next call.
    outcome_ = SocketWait::kReady;
    return false;
  }
  watched_ = true;
  waiter_ = self;
  waiting_ = true;
  if (nearest_) timer_ = loop_->addTimer(*nearest_, this);
  if (limit_.cancel != nullptr) {
    limit_.cancel->watch();
    // watch() fires at once for a client already gone.
    if (limit_.cancel->fired()) return !end(SocketWait::kLimit);
    limit_.cancel->listen(this);
  }
  return true;
}

bool SocketReady::end(SocketWait outcome) {
  if (!waiting_) return false;
  waiting_ = false;
  outcome_ = outcome;
  if (watched_) loop_->unwatch(fd_);
  if (timer_) loop_->cancelTimer(*std::exchange(timer_, std::nullopt));
  if (limit_.cancel != nullptr) limit_.cancel->listen(nullptr);
  return true;
}

void SocketReady::onIoEvents(std::uint32_t) {
  // Resumed after this turn's events: the coroutine may close descriptors
  // whose events are still to be handled.
  if (end(SocketWait::kReady)) loop_->resumeSoon(waiter_);
}

void SocketReady::onTimer() {
  timer_.reset();  // fired, so not to be cancelled
  if (end(hardIsNearest_ ? SocketWait::kTimedOut : SocketWait::kLimit)) waiter_.resume();
}

void SocketReady::onCancelled() {
  if (end(SocketWait::kLimit)) loop_->resumeSoon(waiter_);
}

}  // namespace naj
