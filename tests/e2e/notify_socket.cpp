/*
 * Binds a datagram socket to a scratch path and hands out one queued notice per call, removing the
 * path at the end.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "files.h"

namespace e2e {

NotifySocket::NotifySocket() : path_(uniqueScratchPath("notify")) {
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // strncpy cuts a path that is too long, so the size check keeps bind from using the shortened
  // name.
  bound_ = fd_ >= 0 && path_.size() < sizeof address.sun_path &&
           ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::string NotifySocket::next(Duration timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buffer[4096];
  // Takes one datagram whole, so notices never run together; bytes past 4096 are dropped.
  ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

}  // namespace e2e
