#pragma once

#include <memory>

namespace naj {

// An eventfd that one thread waits on with poll(2), beside other
// descriptors, and that other threads signal.
//
// Owned jointly by the waiting thread and whoever is about to signal it, so
// a waker can choose the thread under a lock and signal it after letting the
// lock go: the descriptor stays open until both are done with it, even if
// the waiter has moved on meanwhile. A thread's signal is made at its first
// wait and kept for the thread's life, so waiting costs no descriptor of its
// own. A signal that comes after its wait has ended shows up at the start of
// a later wait: waiters check what they wait for after every wake-up.
class WakeSignal {
 public:
  // The calling thread's signal; nullptr with `error` set when no eventfd can
  // be made.
  static std::shared_ptr<WakeSignal> forThisThread(int& error);
  // A new signal of its own (for a thread that is not a request's); nullptr
  // with `error` set when no eventfd can be made.
  static std::shared_ptr<WakeSignal> create(int& error);

  explicit WakeSignal(int fd) : fd_(fd) {}
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }  // readable while signalled
  void signal() const;
  void clear() const;  // takes back every signal given so far

 private:
  int fd_;
};

}  // namespace naj
