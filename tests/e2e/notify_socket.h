#pragma once

#include <string>

#include "fixed_values.h"

namespace e2e {

// A Unix datagram socket standing in for the service manager's: a service
// started with NOTIFY_SOCKET=path() sends its notices here.
class NotifySocket {
 public:
  NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next notice, or "" when none comes within the timeout.
  std::string next(Duration timeout = 20s);

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace e2e
