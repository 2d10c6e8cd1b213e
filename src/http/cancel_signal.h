#pragma once

#include <poll.h>

namespace naj {

// The cancellation signal of one request. It fires when the client has gone
// (the peer closed its side or the connection failed); the handler's return
// ends the request anyway, so nothing waits on that case.
//
// A poll loop watches it by adding pollEntry() to its descriptor set: any
// revents on that entry mean the signal has fired. Safe to use from the
// request's own connection thread only.
struct CancelSignal {
  int clientFd = -1;  // the connection's socket; -1 for a request without one (tests)

  struct pollfd pollEntry() const {
    struct pollfd entry {};
    entry.fd = clientFd;
    entry.events = POLLRDHUP;  // POLLHUP and POLLERR are always reported
    return entry;
  }

  // Whether the client has gone, checked now without waiting.
  bool fired() const {
    if (clientFd < 0) return false;
    struct pollfd entry = pollEntry();
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }
};

}  // namespace naj
