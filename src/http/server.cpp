#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <csignal>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "base/decimal.h"
#include "http/connection.h"
#include "http/socket_address.h"
#include "http/socket_io.h"

namespace naj {

namespace {

// Connections a loop accepts per wake-up. One: the kernel wakes the next
// waiting loop for the next connection, so connections spread over the
// loops (a loop that took every pending one ended up with nearly all of
// them under load).
constexpr int kAcceptsPerTurn = 1;

std::string localAddressText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  return socketAddressText(address);
}

// "ip:port" or "[ipv6]:port" with a numeric address, into `*address` of
// `*length` bytes.
bool parseListenAddress(const std::string& text, sockaddr_storage* address, socklen_t* length) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  const std::optional<std::uint16_t> port =
      parseDecimal<std::uint16_t>(std::string_view(text).substr(colon + 1));
  if (!port) return false;
  *address = sockaddr_storage{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(*address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    *length = sizeof v6;
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) == 1;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(*address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  *length = sizeof v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1;
}

// The listening socket in one loop's set. Level-triggered and exclusive: the
// kernel wakes one waiting loop per pending connection, and tells again as
// long as connections wait.
class ListenWatch final : public IoWatch {
 public:
  ListenWatch(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  ~ListenWatch() { unwatch(); }
  ListenWatch(const ListenWatch&) = delete;
  ListenWatch& operator=(const ListenWatch&) = delete;

  Error watch() {
    Error error = loop_.watch(fd_, EPOLLIN | EPOLLEXCLUSIVE, this);
    watching_ = !error;
    return error;
  }
  // While accepting waits out a failure: the socket would report at every
  // turn.
  void unwatch() {
    if (watching_) loop_.unwatch(fd_);
    watching_ = false;
  }

  // The watch holds the waiting handle and lives in the acceptor's frame,
  // so a destroyed frame takes its registration with it: no destructor.
  struct Pending {
    ListenWatch& watch;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) const noexcept { watch.acceptor_ = self; }
    void await_resume() const noexcept {}
  };
  // Resumes when a connection may be waiting.
  Pending pending() { return Pending{*this}; }

  void onIoEvents(std::uint32_t) override {
    if (acceptor_) loop_.resumeSoon(std::exchange(acceptor_, {}));
  }

 private:
  EventLoop& loop_;
  int fd_;
  bool watching_ = false;
  std::coroutine_handle<> acceptor_;
};

void blockSigpipe() {
  // A client that goes away during sendfile(2) must not end the process.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
}

}  // namespace

int loopsForThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  int count = CPU_COUNT(&allowed);
  return count > 0 ? count : 1;
}

Server::Server(int listeningFd, Handler handler)
    : listenFd_(listeningFd),
      localAddress_(localAddressText(listeningFd)),
      handler_(std::move(handler)),
      acceptorFault_("accept tcp " + localAddress_ + ": " + std::bad_alloc().what()) {}

Error Server::start(int listeningFd, Handler handler, std::unique_ptr<Server>* server,
                    int loopCount) {
  int flags = ::fcntl(listeningFd, F_GETFL);
  // Another loop may take the pending connection first: accept(2) must not
  // wait then.
  if (flags < 0 || ::fcntl(listeningFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error("fcntl: " + systemErrorText(errno));
  }
  std::unique_ptr<Server> made(new Server(listeningFd, std::move(handler)));
  if (loopCount <= 0) loopCount = loopsForThisProcess();
  for (int i = 0; i < loopCount; ++i) {
    std::unique_ptr<EventLoop> loop;
    if (Error error = EventLoop::create(&loop)) return error;
    made->loops_.push_back(std::move(loop));
  }
  for (size_t i = 0; i < made->loops_.size(); ++i) {
    EventLoop* runs = made->loops_[i].get();
    Server* owner = made.get();
    try {
      made->threads_.emplace_back([runs, owner, i] {
        // Named for whoever looks at the process's threads ("http loop 0").
        std::string name = "http loop " + std::to_string(i);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        blockSigpipe();
        // The acceptor's frame is the thread's first allocation, which also
        // makes its malloc arena: where memory has run out, accepting ends
        // (and with it the process) rather than the thread by abort.
        try {
          acceptConnections(*runs, *owner);
        } catch (const std::bad_alloc&) {
          owner->failStartingAcceptor();
        }
        runs->run();
      });
    } catch (const std::system_error& failure) {
      return Error(std::string("start loop thread: ") + failure.what());
    }
  }
  *server = std::move(made);
  return Error();
}

Server::~Server() {
  for (std::unique_ptr<EventLoop>& loop : loops_) loop->stop();
  for (std::thread& thread : threads_) thread.join();
}

Error Server::waitForAcceptFailure() {
  MutexLock hold(failureLock_);
  while (!acceptFailure_) hold.wait(failed_);
  // Moved, not copied: the failure may be that memory ran out.
  return std::move(*acceptFailure_);
}

void Server::failAccepting(Error failure) {
  MutexLock hold(failureLock_);
  if (!acceptFailure_) acceptFailure_ = std::move(failure);
  failed_.notify_all();
}

void Server::failStartingAcceptor() {
  MutexLock hold(failureLock_);
  if (!acceptFailure_) acceptFailure_ = std::move(acceptorFault_);
  failed_.notify_all();
}

Spawned Server::acceptConnections(EventLoop& loop, Server& server) {
  ListenWatch listener(loop, server.listenFd_);
  if (Error error = listener.watch()) {
    server.failAccepting(Error("accept tcp " + server.localAddress_ + ": " + error.message()));
    co_return;
  }
  while (true) {
    co_await listener.pending();
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      FileDescriptor connection(::accept4(server.listenFd_, reinterpret_cast<sockaddr*>(&peer),
                                          &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.isOpen()) {
        server.retryDelay_.reset();
        serveConnection(loop, std::move(connection), socketAddressText(peer), server.handler_);
        continue;
      }
      int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;  // another loop took it
      std::string failure =
          "accept tcp " + server.localAddress_ + ": accept4: " + systemErrorText(error);
      if (!isTemporaryAcceptError(error)) {
        listener.unwatch();
        server.failAccepting(Error(failure));
        co_return;
      }
      SteadyTime until = server.retryDelay_.pause(failure);
      listener.unwatch();
      co_await SleepUntil(loop, until);
      if (Error watchError = listener.watch()) {
        server.failAccepting(Error(failure + "; " + watchError.message()));
        co_return;
      }
      break;
    }
  }
}

Error listenOn(const std::string& address, FileDescriptor* listener) {
  sockaddr_storage bindAddress{};
  socklen_t length = 0;
  if (!parseListenAddress(address, &bindAddress, &length)) {
    return Error("listen tcp: address " + address + ": invalid address");
  }
  std::string prefix = "listen tcp " + address + ": ";
  FileDescriptor socket(::socket(bindAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) return Error(prefix + "socket: " + systemErrorText(errno));
  int fd = socket.get();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setConnectionOptions(fd);  // before listen(2): every connection inherits them
  // A connection is taken once its first bytes are there (or after a second
  // of silence), so accepting it and reading its request take one wake-up.
  int deferSeconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), length) != 0) {
    return Error(prefix + "bind: " + systemErrorText(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return Error(prefix + "listen: " + systemErrorText(errno));
  *listener = std::move(socket);
  return Error();
}

Error serve(int listeningFd, const Handler& handler, int loopCount) {
  AcceptRetryDelay retryDelay;
  std::unique_ptr<Server> server;
  while (Error error = Server::start(listeningFd, handler, &server, loopCount)) {
    std::this_thread::sleep_until(retryDelay.pause(error.message()));
  }
  Error failure = server->waitForAcceptFailure();
  // The loops go on serving the connections they have until the process
  // ends, which follows the failure.
  (void)server.release();
  return failure;
}

Error listenAndServe(const std::string& address, const Handler& handler,
                     const std::function<void()>& onListening, int loopCount) {
  FileDescriptor listener;
  if (Error error = listenOn(address, &listener)) return error;
  if (onListening) onListening();
  Error failure = serve(listener.get(), handler, loopCount);
  // Left open, as serve() leaves its loops: they may still watch it.
  (void)listener.release();
  return failure;
}

}  // namespace naj
