#pragma once

#include <memory>
#include <utility>

#include "base/thread_annotations.h"

namespace naj {

// A value that one thread replaces whole while others read it: readers take
// the current reference once and use that immutable value for as long as they
// need it; the previous value is freed when its last reader lets go.
//
// The exchange is a reference copy under a short lock. (The library's
// std::atomic<std::shared_ptr> of GCC 12 releases its internal lock with a
// relaxed operation, which does not order a reader's copy before the next
// writer's store; ThreadSanitizer rightly reports it.) The lock is held for a
// pointer copy only, never while the value is built or used.
//
// Thread-safe: load() and publish() may run on any threads at once.
template <typename T>
class Published {
 public:
  using Pointer = std::shared_ptr<const T>;

  // Empty until the first publish().
  Published() = default;
  // Holds `initial` from the start.
  explicit Published(Pointer initial) : current_(std::move(initial)) {}

  // The current value; empty before the first publish() (or after a publish
  // of an empty pointer).
  Pointer load() const {
    MutexLock hold(lock_);
    return current_;
  }

  // Replaces the current value in one indivisible step. The previous value
  // is released outside the lock, so a last reference never frees a large
  // set while readers wait.
  void publish(Pointer value) {
    {
      MutexLock hold(lock_);
      current_.swap(value);
    }
  }

 private:
  mutable Mutex lock_;
  Pointer current_ GUARDED_BY(lock_);
};

}  // namespace naj
