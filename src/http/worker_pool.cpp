#include "http/worker_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "base/error.h"
#include "base/process_log.h"

namespace naj {

namespace {

// The stack of a pool thread. Handlers run a database connect (name lookup,
// TLS handshake) and the static file answer on it; glibc sizes its own stack
// buffers to a quarter of the thread's stack. Sanitizers need several times
// more for the same code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackSize = 4u << 20;
#else
constexpr size_t kThreadStackSize = 256u << 10;
#endif

// Readable, closed by the peer or failed; taken by one thread, then disabled
// until that thread puts the connection back.
constexpr uint32_t kWaitEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A connection to accept, or the socket failed; one thread at a time.
constexpr uint32_t kListenEvents = EPOLLIN | EPOLLONESHOT;

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(Handler handler,
                                               std::chrono::milliseconds threadIdleLimit,
                                               int& error) {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(handler), threadIdleLimit, epollFd));
}

WorkerPool::WorkerPool(Handler handler, std::chrono::milliseconds threadIdleLimit, int epollFd)
    : handler_(std::move(handler)), threadIdleLimit_(threadIdleLimit), epollFd_(epollFd) {}

WorkerPool::~WorkerPool() { ::close(epollFd_); }

int WorkerPool::ensureWaitingThreads(int count) {
  int waiting = waiting_.load();
  while (waiting < count) {
    if (!waiting_.compare_exchange_weak(waiting, waiting + 1)) continue;
    if (int error = startThread(); error != 0) return error;
    waiting = waiting_.load();
  }
  return 0;
}

int WorkerPool::startThread() {
  auto* self = new std::shared_ptr<WorkerPool>(shared_from_this());
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kThreadStackSize);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, threadMain, self);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete self;
    waiting_.fetch_sub(1);
  }
  return error;
}

void* WorkerPool::threadMain(void* self) {
  std::shared_ptr<WorkerPool> pool = std::move(*static_cast<std::shared_ptr<WorkerPool>*>(self));
  delete static_cast<std::shared_ptr<WorkerPool>*>(self);
  // A client that goes away during sendfile(2) must not end the process.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  pool->work();
  return nullptr;
}

int WorkerPool::admit(int fd, const sockaddr_storage& peer) {
  auto* connection = new ClientConnection(fd, socketAddressText(peer));
  link(connection);
  if (park(connection)) return 0;
  int error = errno;
  connection->releaseDescriptor();
  forget(connection);
  return error;
}

int WorkerPool::listen(int listeningFd, std::string localAddress) {
  listenFd_ = listeningFd;
  localAddress_ = std::move(localAddress);
  // Another thread may find the pending connection gone (taken, or reset
  // before it was accepted): it must not wait in accept(2) while it holds
  // the socket.
  int flags = ::fcntl(listeningFd, F_GETFL);
  if (flags < 0 || ::fcntl(listeningFd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  epoll_event event{};
  event.events = kListenEvents;
  event.data.ptr = nullptr;  // the listening socket; connections are never null
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listeningFd, &event) != 0) return errno;
  return 0;
}

Error WorkerPool::waitForAcceptFailure() {
  std::unique_lock hold(failureLock_);
  failed_.wait(hold, [this] { return acceptFailure_.has_value(); });
  return *acceptFailure_;
}

void WorkerPool::rearmListener() {
  epoll_event event{};
  event.events = kListenEvents;
  event.data.ptr = nullptr;
  // It was in the set a moment ago and is not closed while accepting goes on.
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
}

void WorkerPool::acceptAndServe(int startError) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd;
  do {
    fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {  // another thread took it, or it went away
      rearmListener();
      return;
    }
    std::string failure = "accept tcp " + localAddress_ + ": accept4: " + systemErrorText(error);
    if (!isTemporaryAcceptError(error)) {
      // The socket stays out of the set for good.
      admitting_.store(false);
      std::lock_guard hold(failureLock_);
      acceptFailure_ = Error(failure);
      failed_.notify_all();
      return;
    }
    retryDelay_.wait(failure);
    rearmListener();
    return;
  }
  if (startError != 0) {
    // No thread is left waiting in the set but this one: it cannot serve
    // this connection without leaving the others unwatched.
    ::close(fd);
    retryDelay_.wait("start connection thread: " + systemErrorText(startError));
    rearmListener();
    return;
  }
  retryDelay_.reset();
  rearmListener();
  auto* connection = new ClientConnection(fd, socketAddressText(peer));
  link(connection);
  serve(connection);
}

bool WorkerPool::park(ClientConnection* connection) {
  epoll_event event{};
  event.events = kWaitEvents;
  event.data.ptr = connection;
  int fd = connection->fd();
  if (!connection->inWaitSet) {
    connection->inWaitSet = true;
    connection->released();
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes adding a descriptor to the set as handing it over
  // to the thread that the set then wakes, but not re-enabling it, which is
  // the same hand-over for the kernel. Removing and adding it again is.
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  connection->released();
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
#else
  connection->released();
  return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0;
#endif
}

void WorkerPool::serve(ClientConnection* connection) {
  ClientConnection::Next next = connection->serveReady(handler_);
  if (next == ClientConnection::Next::kWait && park(connection)) return;
  if (next == ClientConnection::Next::kWait) {
    // Cannot wait in the set: the connection ends (closing takes it out).
    logLine("http: park connection: " + systemErrorText(errno));
  }
  forget(connection);
}

void WorkerPool::link(ClientConnection* connection) {
  std::lock_guard hold(liveLock_);
  connection->next = live_;
  if (live_ != nullptr) live_->previous = connection;
  live_ = connection;
  liveCount_.fetch_add(1);
}

void WorkerPool::forget(ClientConnection* connection) {
  {
    std::lock_guard hold(liveLock_);
    if (connection->previous != nullptr) connection->previous->next = connection->next;
    if (connection->next != nullptr) connection->next->previous = connection->previous;
    if (live_ == connection) live_ = connection->next;
    liveCount_.fetch_sub(1);
  }
  delete connection;
}

bool WorkerPool::retire() {
  int waiting = waiting_.load();
  while (true) {
    // The threads kept waiting stay while connections may still come.
    bool kept = waiting <= kThreadsKeptWaiting;
    if (kept && (admitting_.load() || liveCount_.load() > 0)) return false;
    if (waiting_.compare_exchange_weak(waiting, waiting - 1)) return true;
  }
}

void WorkerPool::work() {
  const int idleLimit = static_cast<int>(threadIdleLimit_.count());
  while (true) {
    epoll_event event{};
    int ready = ::epoll_wait(epollFd_, &event, 1, idleLimit);
    if (ready < 0) continue;  // EINTR; the set and the buffer are sound
    if (ready == 0) {
      if (retire()) return;
      continue;
    }
    int startError = 0;
    if (waiting_.fetch_sub(1) == 1) {
      // This was the last waiting thread: another takes its place at once.
      waiting_.fetch_add(1);
      startError = startThread();
    }
    if (event.data.ptr == nullptr) {
      acceptAndServe(startError);
    } else {
      if (startError != 0) logLine("http: start connection thread: " + systemErrorText(startError));
      auto* connection = static_cast<ClientConnection*>(event.data.ptr);
      connection->acquired();
      serve(connection);
    }
    waiting_.fetch_add(1);
  }
}

}  // namespace naj
