#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

namespace naj {

// Failures of accept(2) after which accepting again can succeed: resources
// that run out for a while, and a pending connection that failed before it
// was taken.
bool isTemporaryAcceptError(int error);

// The delay before accepting again after a temporary failure: 5ms after the
// first, doubling with each further one up to 1s; a success resets it. Only
// the thread that holds the listening socket at the time uses it, but that
// thread changes from one connection to the next.
class AcceptRetryDelay {
 public:
  // Logs "http: Accept error: <failure>; retrying in <delay>" with the next
  // delay, then sleeps for it.
  void wait(const std::string& failure);
  void reset() { delay_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<long> delay_{0};  // milliseconds
};

// "ip:port" or "[ipv6]:port" of an address; "unknown" for other families.
std::string socketAddressText(const sockaddr_storage& address);

}  // namespace naj
