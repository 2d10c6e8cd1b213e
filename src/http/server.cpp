#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string_view>
#include <thread>

#include "base/process_log.h"
#include "http/connection.h"

namespace {

// The stack of a connection thread. Handlers run a database connect (name
// lookup, TLS handshake) and the static file answer on it; glibc sizes its
// own stack buffers to a quarter of the thread's stack. Sanitizers need
// several times more for the same code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStackSize = 4u << 20;
#else
constexpr size_t kConnectionStackSize = 256u << 10;
#endif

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

struct ConnectionStart {
  int fd;
  std::string remoteAddr;
  std::shared_ptr<const Handler> handler;
};

void* connectionThread(void* argument) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  // A client that goes away during sendfile(2) must not end the process.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  serveConnection(start->fd, start->remoteAddr, *start->handler);
  return nullptr;
}

// Starts the detached thread that serves the connection; 0 or the error
// number of the failure.
int startConnectionThread(std::unique_ptr<ConnectionStart> start) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kConnectionStackSize);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, connectionThread, start.get());
  ::pthread_attr_destroy(&attributes);
  if (error == 0) start.release();  // the thread owns it now
  return error;
}

}  // namespace

Error serve(int listeningFd, const Handler& handler) {
  auto shared = std::make_shared<const Handler>(handler);
  std::string local = localAddressText(listeningFd);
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
      if (!isTemporaryAcceptError(error)) return Error(failure);
      backOff(failure);
      continue;
    }
    auto start =
        std::make_unique<ConnectionStart>(ConnectionStart{fd, socketAddressText(peer), shared});
    if (int error = startConnectionThread(std::move(start)); error != 0) {
      ::close(fd);
      backOff("start connection thread: " + systemErrorText(error));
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
