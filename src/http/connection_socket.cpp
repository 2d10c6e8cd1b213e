#include "http/connection_socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include "base/process_log.h"

namespace naj {

namespace {

constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

}  // namespace

bool ConnectionSocket::joinSet() noexcept {
  if (inSet_) return true;
  if (Error error = loop_.watch(fd_.get(), kSocketEvents, this)) {
    logLine("http: watch connection: " + error.message());
    ::shutdown(fd_.get(), SHUT_RDWR);
    return false;
  }
  inSet_ = true;
  return true;
}

void ConnectionSocket::watchGone(CancelSignal* signal) {
  gone_ = signal;
  signal->setSource(this);
  if (peerGone_) signal->fire();
}

void ConnectionSocket::unwatchGone() {
  if (gone_ != nullptr) gone_->setSource(nullptr);
  gone_ = nullptr;
}

void ConnectionSocket::watchForGone() {
  // In the set, the peer's going becomes an event of the loop; joining
  // reports a close that came before.
  joinSet();
}

ConnectionSocket::TimedReadableAwaiter::~TimedReadableAwaiter() {
  if (timer) socket.loop_.cancelTimer(*timer);
  if (socket.timedReader_ == this) {
    socket.timedReader_ = nullptr;
    socket.reader_ = {};
  }
}

bool ConnectionSocket::TimedReadableAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  if (!socket.joinSet()) return false;
  self = awaiting;
  socket.reader_ = awaiting;
  socket.timedReader_ = this;
  socket.turnSpent_ = 0;
  timer = socket.loop_.addTimer(until, this);
  return true;
}

void ConnectionSocket::TimedReadableAwaiter::onTimer() {
  timer.reset();
  timedOut = true;
  socket.reader_ = {};
  socket.timedReader_ = nullptr;
  socket.loop_.resumeSoon(self);
}

void ConnectionSocket::onIoEvents(std::uint32_t events) {
  bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    peerGone_ = true;
    if (gone_ != nullptr) gone_->fire();
  }
  // The waiter resumes after this turn's events, so that nothing here runs
  // after the coroutine (which may end the connection) has had its turn.
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0 || failed) {
    if (reader_) {
      if (timedReader_ != nullptr) {
        loop_.cancelTimer(*timedReader_->timer);
        timedReader_->timer.reset();
        timedReader_ = nullptr;
      }
      loop_.resumeSoon(std::exchange(reader_, {}));
    } else {
      readEvent_ = true;
    }
  }
  if ((events & EPOLLOUT) != 0 || failed) {
    if (writer_) {
      loop_.resumeSoon(std::exchange(writer_, {}));
    } else {
      writeEvent_ = true;
    }
  }
}

}  // namespace naj
