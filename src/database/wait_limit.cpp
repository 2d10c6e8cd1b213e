/*
 * Folds a deadline, the client's departure and an optional second deadline into one poll(2) loop
 * that reports which of them ended the wait. After kLimit, a caller gets the matching error from
 * cause(). Nothing is remembered between calls: the clock and the client's socket are consulted
 * afresh each time.
 */
#include "database/wait_limit.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

namespace naj {

Error WaitLimit::expired() const {
  if (cancel != nullptr && cancel->fired()) return Error("context canceled");
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Error("context deadline exceeded");
  }
  return Error();
}

Error WaitLimit::deadlinePassed() const {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Error("context deadline exceeded");
  }
  return Error();
}

Error WaitLimit::cause() const {
  Error error = expired();
  return error ? error : Error("context deadline exceeded");
}

int millisecondsUntil(std::optional<SteadyTime> until) {
  if (!until) return -1;
  auto left = *until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 0.4 ms left this gives 1; rounding down to 0 would make waitForSocket spin until the
  // deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int. A longer wait wakes after 1000 s, finds its deadline still
  // ahead and polls again.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

SocketWait waitForSocket(int fd, short events, const WaitLimit& limit,
                         std::optional<SteadyTime> hardDeadline) {
  std::optional<SteadyTime> nearest = limit.deadline;
  bool hardIsNearest = false;
  // On a tie the limit's own deadline wins, so the outcome is kLimit.
  if (hardDeadline && (!nearest || *hardDeadline < *nearest)) {
    nearest = hardDeadline;
    hardIsNearest = true;
  }
  for (;;) {
    struct pollfd entries[2];
    entries[0] = {};
    entries[0].fd = fd;
    entries[0].events = events;
    // A negative descriptor is ignored by poll(2), so a request without a
    // client socket simply never reports a cancellation.
    entries[1] = limit.cancel != nullptr ? limit.cancel->pollEntry() : pollfd{-1, 0, 0};
    int ready = ::poll(entries, 2, millisecondsUntil(nearest));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Checked before the socket: a client that has gone ends the wait even when data is ready too.
    if (entries[1].revents != 0) return SocketWait::kLimit;
    if (entries[0].revents != 0) return SocketWait::kReady;
    if (ready == 0 && nearest && std::chrono::steady_clock::now() >= *nearest) {
      return hardIsNearest ? SocketWait::kTimedOut : SocketWait::kLimit;
    }
  }
}

}  // namespace naj
