#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/wait_limit.h"

namespace naj {

// A connection as the book sees it: a handle it keeps, hands on and asks the
// caller to close, and never looks into. The pool defines the type (its
// connection with what it keeps beside it); to the book it stays incomplete.
struct PooledConn;

// The rules of the connection pool as plain bookkeeping: which connection or
// slot goes to whom, which connection to close and when to look at the idle
// ones again. It does no I/O, starts nothing and never reads the clock (every
// call that needs the time is given it), so the pool can keep it on any
// thread or event loop and its rules can be checked with fake connections.
//
// - At most `maxOpen` connections exist at once: idle ones, ones in use and
//   ones being opened in a slot. A slot, once given out, is counted until the
//   caller reports what came of it: release() with the connection it made, or
//   freeSlot() when the connect failed or was never started. A connect that
//   its operation gave up on thus keeps its slot until it finishes.
// - An operation that finds every slot taken and nothing idle waits on a
//   first-come queue. A connection that comes free goes straight to the
//   longest waiter, and so does a freed slot (the waiter then opens a new
//   connection in it).
// - Only with nobody waiting are free connections kept idle, so idle
//   connections and waiters never exist together. `maxIdle` of them stay
//   without limit; those beyond are the surplus, closed once they have stayed
//   unused for `surplusLinger`. take() reuses the most recently freed one, so
//   the surplus is always the longest unused.
// - The surplus is closed by a timer the caller sets when a Decision carries
//   surplusCheckAt, and that calls checkSurplus(). At most one such timer is
//   asked for at a time: none again until checkSurplus() runs or timerLost()
//   reports the timer gone. take() and release() also close whatever surplus
//   is due at the time they are given, and every call that returns a Decision
//   asks for a timer when surplus is left and none is outstanding, so a timer
//   that is lost, or fires late, only delays the closing.
// - A take that wants a new connection (the last attempt of the retry rule,
//   after connections turned out broken) never gets an idle one: with a slot
//   free it gets the slot; with every slot taken, the longest unused idle
//   connection is closed and its slot given instead. When such a take has to
//   wait and a released connection comes to it, the connection is closed and
//   the waiter gets its slot.
// - A connection released as not fit (keep=false) is closed and its slot
//   freed, to the longest waiter if there is one.
// - close(): idle connections are closed at once, waiters get "closed" and so
//   does every later take(). Connections in use are closed when released and
//   slots freed when reported, after close as before.
//
// Times are expected not to run backwards between calls; one that does (two
// threads that read the clock in one order and reach the book in the other)
// counts as the latest time the book has seen for an idle connection, so the
// idle ones stay in the order they were freed.
//
// Thread-safe: every call takes the book's own lock for its bookkeeping only.
// What a Decision asks for (closing connections, setting a timer) is for the
// caller to do after the call, outside that lock. A waiter is told that it
// has been served under the lock, in the step that takes it off the queue, so
// that it can hand its resume to its loop before anyone else can look
// (runtime/queued_wait.h).
class PoolBook {
 public:
  // One operation waiting for a connection. It lives with the operation; the
  // book fills in exactly one outcome, under its lock, when it takes the
  // waiter off its queue, and then calls its onServed() (under the lock still,
  // so onServed does nothing that takes the book's lock).
  class Waiter {
   public:
    PooledConn* handed = nullptr;  // a free connection, now the waiter's
    bool slot = false;             // may open a new connection in a slot now its
    bool closed = false;           // the book was closed

    virtual void onServed() = 0;

   protected:
    ~Waiter() = default;
  };

  // What the caller must do once the call has returned.
  struct Decision {
    std::vector<PooledConn*> close;            // close these connections
    std::optional<SteadyTime> surplusCheckAt;  // set a timer; call checkSurplus then
  };

  enum class TakeKind {
    kIdle,    // `conn` is the caller's
    kSlot,    // the caller may open a new connection; release() or freeSlot() later
    kQueued,  // the waiter is queued
    kClosed,  // the book is closed; nothing was taken
  };
  struct Taken {
    TakeKind kind;
    PooledConn* conn = nullptr;  // kIdle
    Decision decision;           // e.g. an idle connection closed for a new one
  };

  // REQUIRES: maxOpen >= 1.
  PoolBook(size_t maxOpen, size_t maxIdle, std::chrono::milliseconds surplusLinger);
  PoolBook(const PoolBook&) = delete;
  PoolBook& operator=(const PoolBook&) = delete;

  // Takes an idle connection, a slot, or a place on the queue for `waiter`.
  // wantNew: the caller needs a new connection, never an idle one. kQueued:
  // `waiter` stays on the queue, and must stay alive, until the book fills in
  // its outcome or withdraw() takes it off. `waiter` is not used otherwise.
  Taken take(Waiter* waiter, bool wantNew, SteadyTime now) EXCLUDES(mutex_);

  // The waiter gives up (its limit ended the wait, or it is destroyed). True
  // when it was still queued and is now off the queue; false when an outcome
  // was filled in already (the waiter has been told, and a waiter that will
  // not use it gives back what it got: release(handed, true, now) for a
  // connection, freeSlot() for a slot; nothing for "closed").
  bool withdraw(Waiter* waiter) EXCLUDES(mutex_);

  // An operation is done with `conn`, taken or made in a slot; keep: the
  // connection is fit for the next operation.
  Decision release(PooledConn* conn, bool keep, SteadyTime now) EXCLUDES(mutex_);

  // The connect in a slot failed, or the slot's holder gives up before it
  // connects.
  Decision freeSlot() EXCLUDES(mutex_);

  // Closes the surplus that has lingered long enough by `now`; surplusCheckAt
  // when some is still lingering. Called by the timer the book asked for (or
  // at any other time: a call that finds nothing due does no harm).
  Decision checkSurplus(SteadyTime now) EXCLUDES(mutex_);

  // The timer the book asked for was dropped without firing; the next
  // Decision with surplus left asks for another.
  void timerLost() EXCLUDES(mutex_);

  // Closes the book (see above). Idempotent.
  Decision close() EXCLUDES(mutex_);

  // Connections idle, in use or being opened in a slot.
  size_t openCount() const EXCLUDES(mutex_);
  size_t idleCount() const EXCLUDES(mutex_);
  size_t waitingCount() const EXCLUDES(mutex_);
  bool isClosed() const EXCLUDES(mutex_);

 private:
  struct Idle {
    PooledConn* conn;
    SteadyTime since;  // freed then
  };
  struct Queued {
    Waiter* waiter;
    bool wantNew;
  };

  // Gives a slot counted in open_ to the longest waiter, or frees it.
  void freeSlotLocked() REQUIRES(mutex_);
  // Closes the surplus due by `now`.
  void closeDueSurplusLocked(SteadyTime now, Decision& decision) REQUIRES(mutex_);
  // Asks for a timer when surplus is left and none is outstanding.
  void askForTimerLocked(Decision& decision) REQUIRES(mutex_);

  const size_t maxOpen_;
  const size_t maxIdle_;
  const std::chrono::milliseconds surplusLinger_;

  mutable Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  size_t open_ GUARDED_BY(mutex_) = 0;             // idle, in use and being opened
  std::deque<Idle> idle_ GUARDED_BY(mutex_);       // longest unused first
  std::deque<Queued> waiters_ GUARDED_BY(mutex_);  // longest waiting first
  bool timerAsked_ GUARDED_BY(mutex_) = false;     // a surplus timer is outstanding
};

}  // namespace naj
