#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "http/accept_retry.h"
#include "http/socket_io.h"
#include "http/worker_pool.h"

namespace naj {

namespace {

std::string localAddressText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  return socketAddressText(address);
}

// "ip:port" or "[ipv6]:port" with a numeric address.
bool parseListenAddress(const std::string& text, sockaddr_storage& address, socklen_t& length) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || (port = port * 10 + (c - '0')) > 65535) return false;
  }
  address = sockaddr_storage{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof v6;
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) == 1;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1;
}

}  // namespace

Error serve(int listeningFd, const Handler& handler, std::chrono::milliseconds threadIdleLimit) {
  std::string local = localAddressText(listeningFd);
  AcceptRetryDelay retryDelay;
  int error = 0;
  std::shared_ptr<WorkerPool> pool = WorkerPool::create(handler, threadIdleLimit, error);
  // Without its epoll set (the process is out of descriptors) there is no
  // pool to accept on: accept here until one can be made, so that accept's
  // own failures are reported and waited out as usual.
  while (pool == nullptr) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      error = errno;
      if (error == EINTR) continue;
      std::string failure = "accept tcp " + local + ": accept4: " + systemErrorText(error);
      if (!isTemporaryAcceptError(error)) return Error(failure);
      retryDelay.wait(failure);
      continue;
    }
    pool = WorkerPool::create(handler, threadIdleLimit, error);
    if (pool == nullptr) {
      ::close(fd);
      retryDelay.wait("epoll_create1: " + systemErrorText(error));
      continue;
    }
    if (error = pool->ensureWaitingThreads(1); error == 0) error = pool->admit(fd, peer);
    if (error != 0) {
      ::close(fd);
      retryDelay.wait("start connection thread: " + systemErrorText(error));
    }
  }
  // Some thread must wait in the set, or nothing is ever accepted.
  while ((error = pool->ensureWaitingThreads(kThreadsKeptWaiting)) != 0 &&
         pool->ensureWaitingThreads(1) != 0) {
    retryDelay.wait("start connection thread: " + systemErrorText(error));
  }
  if (error = pool->listen(listeningFd, local); error != 0) {
    return Error("accept tcp " + local + ": epoll_ctl: " + systemErrorText(error));
  }
  return pool->waitForAcceptFailure();
}

Error listenAndServe(const std::string& address, const Handler& handler,
                     const std::function<void()>& onListening) {
  sockaddr_storage bindAddress{};
  socklen_t length = 0;
  if (!parseListenAddress(address, bindAddress, length)) {
    return Error("listen tcp: address " + address + ": invalid address");
  }
  std::string prefix = "listen tcp " + address + ": ";
  int fd = ::socket(bindAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(prefix + "socket: " + systemErrorText(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setConnectionOptions(fd);  // before listen(2): every connection inherits them
  // A connection is taken once its first bytes are there (or after a second
  // of silence), so accepting it and reading its request take one wake-up.
  int deferSeconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), length) != 0) {
    Error error(prefix + "bind: " + systemErrorText(errno));
    ::close(fd);
    return error;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error error(prefix + "listen: " + systemErrorText(errno));
    ::close(fd);
    return error;
  }
  if (onListening) onListening();
  return serve(fd, handler);
}

}  // namespace naj
