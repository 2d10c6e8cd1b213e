#pragma once

#include <atomic>
#include <utility>

namespace naj {

// The cancellation signal of one request. It fires when the client has gone
// (the peer closed its side or the connection failed), which the request's
// event loop learns from the socket's events; the handler's return ends the
// request anyway, so nothing waits on that case.
//
// The loop learns of the client's going only once the connection waits in
// its epoll set, which a request answered at once never does: a handler that
// is about to wait for something other than its client's socket calls
// watch() first, and a wait that should end when the client goes listens on
// the signal meanwhile (listen()).
//
// fired() may be read from any thread; everything else belongs to the
// request's loop. A copy has the original's state but no source and no
// listener.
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

  // Marks the client gone and tells the listener, if any. Called by the
  // connection's loop (and by tests, on the loop).
  void fire() {
    fired_.store(true, std::memory_order_release);
    if (listener_ != nullptr) std::exchange(listener_, nullptr)->onCancelled();
  }

  // The source while the request's handler runs; nullptr for none.
  void setSource(Source* source) { source_ = source; }
  // From now on the signal fires when the client goes (at once if it has
  // gone).
  void watch() {
    if (source_ != nullptr) source_->watchForGone();
  }

  // `listener` (nullptr for none) is told once when the signal fires, while
  // the loop handles the socket's events: it resumes its coroutine with
  // resumeSoon(). The caller watch()es first.
  void listen(Listener* listener) { listener_ = listener; }

 private:
  std::atomic<bool> fired_{false};
  Source* source_ = nullptr;
  Listener* listener_ = nullptr;
};

}  // namespace naj
