/*
 * Decides whether a failed accept is worth repeating and how long the loops wait before they do.
 * Loops share one delay and one end of the pause, both guarded by the lock, while an atomic flag
 * lets a successful accept skip the lock.
 */
#include "http/accept_retry.h"

#include <algorithm>
#include <cerrno>

#include "base/process_log.h"

namespace naj {

namespace {

constexpr long kFirstRetryDelayMs = 5;
constexpr long kMaxRetryDelayMs = 1000;

// Whole seconds are shortened: 1000 gives "1s", 640 gives "640ms".
std::string durationText(long milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

}  // namespace

bool isTemporaryAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

SteadyTime AcceptRetryDelay::pause(const std::string& failure) {
  MutexLock hold(lock_);
  SteadyTime now = std::chrono::steady_clock::now();
  // A failure during a running pause neither doubles the delay nor logs again.
  if (now < pausedUntil_) return pausedUntil_;
  // Successive delays are 5, 10, 20 and so on to 640, then 1000, as 1280 exceeds the cap.
  delay_ = delay_ == 0 ? kFirstRetryDelayMs : std::min(delay_ * 2, kMaxRetryDelayMs);
  logLine("http: Accept error: " + failure + "; retrying in " + durationText(delay_));
  pausedUntil_ = now + std::chrono::milliseconds(delay_);
  failing_.store(true, std::memory_order_relaxed);
  return pausedUntil_;
}

void AcceptRetryDelay::reset() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  MutexLock hold(lock_);
  delay_ = 0;
  failing_.store(false, std::memory_order_relaxed);
}

}  // namespace naj
