#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"
#include "runtime/cancel_signal.h"
#include "runtime/event_loop.h"  // SteadyTime

namespace naj {

// What ends a wait for the database on behalf of a request: a deadline, the
// request's client going away, or neither (no limit).
struct WaitLimit {
  std::optional<SteadyTime> deadline;
  CancelSignal* cancel = nullptr;  // not owned; null for none

  // "context canceled" once the client has gone, "context deadline exceeded"
  // (kTimedOut) once the deadline has passed (checked in that order), else
  // no error.
  Error expired() const;
  // "context deadline exceeded" once the deadline has passed, else no
  // error. Reads the clock only; the client's going away is noticed by the
  // next wait (SocketReady, LimitWatch) or expired().
  Error deadlinePassed() const;
  // The error of a wait that this limit ended: expired(), which by then
  // always holds an error ("context deadline exceeded" should the clock
  // disagree).
  Error cause() const;
};

// A limit that never ends a wait, for waits bounded by a hard deadline only.
inline const WaitLimit kNoWaitLimit;

enum class SocketWait {
  kReady,     // the socket has one of the asked-for events (or an error/hang-up)
  kLimit,     // the WaitLimit ended the wait; see WaitLimit::expired()
  kTimedOut,  // `hardDeadline` passed
};

}  // namespace naj
