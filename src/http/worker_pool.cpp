#include "http/worker_pool.h"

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

int WorkerPool::admit(std::unique_ptr<ClientConnection>& connection) {
  ClientConnection* taken = connection.get();
  {
    std::lock_guard hold(liveLock_);
    taken->next = live_;
    if (live_ != nullptr) live_->previous = taken;
    live_ = taken;
    liveCount_.fetch_add(1);
  }
  epoll_event event{};
  event.events = kWaitEvents;
  event.data.ptr = taken;
  int fd = taken->fd();
  taken->released();
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    int error = errno;
    taken->acquired();
    std::lock_guard hold(liveLock_);
    if (taken->previous != nullptr) taken->previous->next = taken->next;
    if (taken->next != nullptr) taken->next->previous = taken->previous;
    if (live_ == taken) live_ = taken->next;
    taken->previous = taken->next = nullptr;
    liveCount_.fetch_sub(1);
    return error;
  }
  connection.release();  // a pool thread owns it from here on
  return 0;
}

bool WorkerPool::rearm(ClientConnection* connection) {
  epoll_event event{};
  event.events = kWaitEvents;
  event.data.ptr = connection;
  int fd = connection->fd();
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
    if (waiting_.fetch_sub(1) == 1) {
      // This was the last waiting thread: another takes its place at once.
      waiting_.fetch_add(1);
      if (int error = startThread(); error != 0) {
        logLine("http: start connection thread: " + systemErrorText(error));
      }
    }
    auto* connection = static_cast<ClientConnection*>(event.data.ptr);
    connection->acquired();
    ClientConnection::Next next = connection->serveReady(handler_);
    waiting_.fetch_add(1);
    if (next == ClientConnection::Next::kWait && rearm(connection)) continue;
    if (next == ClientConnection::Next::kWait) {
      // Cannot wait in the set: the connection ends (closing takes it out).
      logLine("http: park connection: " + systemErrorText(errno));
    }
    forget(connection);
  }
}

}  // namespace naj
