#pragma once

#include "database/database_lock.h"
#include "runtime/own_loop.h"

// Holds a DatabaseLock exclusively, as a connect run does, from a plain
// thread of a test: taken at construction (waiting, if need be, on a loop of
// the thread's own), let go by unlock() or at the end of the scope.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(naj::DatabaseLock& lock) : lock_(lock) {
    (void)naj::runOnOwnLoop([&]() -> naj::Task<naj::Error> {
      co_await lock_.lockExclusive();
      co_return naj::Error();
    });
  }
  ~ExclusiveHold() { unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  void unlock() {
    if (held_) lock_.unlockExclusive();
    held_ = false;
  }

 private:
  naj::DatabaseLock& lock_;
  bool held_ = true;
};
