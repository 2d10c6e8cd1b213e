#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "base/process_log.h"
#include "http/connection.h"
#include "http/worker_pool.h"

namespace naj {

namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

std::string socketAddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "unknown";
}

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

// Failures after which accepting again can succeed: resources that run out
// for a while, and a pending connection that failed before it was taken.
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

std::string durationText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

Error serve(int listeningFd, const Handler& handler, std::chrono::milliseconds threadIdleLimit) {
  std::string local = localAddressText(listeningFd);
  // Made now, so that threads wait before the first connection comes; when
  // that fails, with the first connection (which may then be refused).
  int poolError = 0;
  std::shared_ptr<WorkerPool> pool = WorkerPool::create(handler, threadIdleLimit, poolError);
  if (pool != nullptr) pool->ensureWaitingThreads(kThreadsKeptWaiting);
  std::chrono::milliseconds delay{0};
  auto backOff = [&](const std::string& failure) {
    delay = delay.count() == 0 ? kFirstRetryDelay : std::min(delay * 2, kMaxRetryDelay);
    logLine("http: Accept error: " + failure + "; retrying in " + durationText(delay));
    std::this_thread::sleep_for(delay);
  };

  while (true) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR) continue;
      std::string failure = "accept tcp " + local + ": accept4: " + systemErrorText(error);
      if (!isTemporaryAcceptError(error)) {
        if (pool != nullptr) pool->stopAdmitting();
        return Error(failure);
      }
      backOff(failure);
      continue;
    }
    auto connection = std::make_unique<ClientConnection>(fd, socketAddressText(peer));
    if (pool == nullptr) {
      int error = 0;
      pool = WorkerPool::create(handler, threadIdleLimit, error);
      if (pool == nullptr) {
        connection.reset();  // closes it
        backOff("epoll_create1: " + systemErrorText(error));
        continue;
      }
    }
    if (int error = pool->ensureWaitingThreads(1); error != 0) {
      connection.reset();  // closes it
      backOff("start connection thread: " + systemErrorText(error));
      continue;
    }
    if (int error = pool->admit(connection); error != 0) {
      connection.reset();
      backOff("park connection: " + systemErrorText(error));
      continue;
    }
    delay = std::chrono::milliseconds(0);
  }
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
