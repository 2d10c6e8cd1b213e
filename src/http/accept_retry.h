#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/thread_annotations.h"
#include "runtime/event_loop.h"

namespace naj {

// Failures of accept(2) after which accepting again can succeed: resources
// that run out for a while, and a pending connection that failed before it
// was taken.
bool isTemporaryAcceptError(int error);

// The delay before accepting again after a temporary failure: 5ms after the
// first, doubling with each further one up to 1s; a success resets it. The
// loops share one: they take connections from the same socket, so a failure
// of one is the failure of all.
class AcceptRetryDelay {
 public:
  // After a temporary failure: until when accepting waits. The loop that
  // fails first logs "http: Accept error: <failure>; retrying in <delay>"
  // with the next delay; one that fails while that wait lasts only waits
  // for its end. Thread-safe.
  SteadyTime pause(const std::string& failure);
  // After a success. Costs one atomic load while nothing fails.
  void reset();

 private:
  std::atomic<bool> failing_{false};  // a delay is set; written under lock_
  Mutex lock_;
  long delay_ GUARDED_BY(lock_) = 0;  // milliseconds
  SteadyTime pausedUntil_ GUARDED_BY(lock_){};
};

}  // namespace naj
