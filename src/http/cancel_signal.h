#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/thread_annotations.h"

namespace naj {

// The cancellation signal of one request. It fires when the client has gone
// (the peer closed its side or the connection failed), which the request's
// event loop learns from the socket's events; the handler's return ends the
// request anyway, so nothing waits on that case.
//
// The loop learns of the client's going only once the connection waits in
// its epoll set, which a request answered at once never does: a handler that
// is about to wait for something other than its client's socket calls
// watch() first (BlockingCall does).
//
// Work for the request that waits on another thread (a database statement)
// watches it through a descriptor of that thread's: between attach() and
// detach(), pollEntry() names that descriptor, and firing makes it readable.
// Thread-safe but for watch() and setSource(). A copy has the original's
// state but no attached descriptor and no source.
class CancelSignal {
 public:
  // What learns of the client's going: the connection's socket.
  class Source {
   public:
    virtual void watchForGone() = 0;

   protected:
    ~Source() = default;
  };

  // What a coroutine waiting on the request's loop is told when the signal
  // fires (see listen()).
  class Listener {
   public:
    virtual void onCancelled() = 0;

   protected:
    ~Listener() = default;
  };

  CancelSignal() = default;
  CancelSignal(const CancelSignal& other) : fired_(other.fired()) {}
  CancelSignal& operator=(const CancelSignal& other) {
    if (this != &other && other.fired()) fire();
    return *this;
  }

  // Whether the client has gone.
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Marks the client gone and wakes the attached descriptor, if any. Called
  // by the connection's loop (and by tests).
  void fire() {
    {
      MutexLock hold(lock_);
      fired_.store(true, std::memory_order_release);
      if (wakeFd_ >= 0) signal(wakeFd_);
    }
    if (listener_ != nullptr) std::exchange(listener_, nullptr)->onCancelled();
  }

  // The source while the request's handler runs; nullptr for none. Loop
  // thread only.
  void setSource(Source* source) { source_ = source; }
  // From now on the signal fires when the client goes (at once if it has
  // gone). Loop thread only.
  void watch() {
    if (source_ != nullptr) source_->watchForGone();
  }

  // `listener` (nullptr for none) is told once when the signal fires, on the
  // firing thread, which is the loop's while a listener is set: a wait of the
  // request on its loop. The caller watch()es first. Loop thread only.
  void listen(Listener* listener) { listener_ = listener; }

  // Lets a poll loop on another thread watch the signal through `eventFd`
  // (an eventfd the caller owns and drains): readable once the signal fires,
  // at once if it has fired already.
  void attach(int eventFd) {
    MutexLock hold(lock_);
    wakeFd_ = eventFd;
    if (fired()) signal(wakeFd_);
  }
  void detach() {
    MutexLock hold(lock_);
    wakeFd_ = -1;
  }

  // The poll entry of the attached descriptor: any revents on it mean the
  // signal has fired. Without one the entry is ignored by poll(2).
  struct pollfd pollEntry() const {
    MutexLock hold(lock_);
    struct pollfd entry {};
    entry.fd = wakeFd_;
    entry.events = POLLIN;
    return entry;
  }

 private:
  static void signal(int eventFd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(eventFd, &one, sizeof one);
  }

  std::atomic<bool> fired_{false};
  Source* source_ = nullptr;
  Listener* listener_ = nullptr;
  mutable Mutex lock_;
  int wakeFd_ GUARDED_BY(lock_) = -1;
};

}  // namespace naj
