#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "database/connection_pool.h"
#include "runtime/event_loop.h"
#include "runtime/wait_limit.h"

namespace naj {

// The reader/writer lock that guards the service's pool handle (`db`).
//
// A connect run (initDbConnection) holds it exclusively for its whole run,
// the network work of its check included; a request holds it shared only
// for the moment it copies the handle, so "shared" is a copy made under the
// lock's mutex whenever no run holds it. Whoever waits does so on its loop:
// a request within its limit, a run without one. A run that ends hands the
// lock to the run that has waited longest, or else lets every waiting
// request copy the handle it left.
//
// Thread-safe; a run may hold the lock across waits of its coroutine and end
// on any thread. The waits are QueuedWaits (runtime/queued_wait.h).
class DatabaseLock {
 public:
  DatabaseLock() = default;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Copies `db` into *out as soon as no run holds the lock. Fails with
  // limit.cause() ("context deadline exceeded", "context canceled") when the
  // limit ends the wait first.
  Task<Error> copyShared(const std::shared_ptr<ConnectionPool>& db, const WaitLimit& limit,
                         std::shared_ptr<ConnectionPool>* out);

  // Takes the lock exclusively, waiting on the caller's loop without limit.
  Task<> lockExclusive();
  // Ends the exclusive holding. Any thread.
  void unlockExclusive();

  // Whether a run holds the lock right now, and how many wait for it. For
  // tests.
  bool heldByARun() EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    return held_;
  }
  size_t waitingCount() EXCLUDES(mutex_);

 private:
  class QueuePlace;

  Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  std::deque<QueuePlace*> waiters_ GUARDED_BY(mutex_);  // longest-waiting first
};

}  // namespace naj
