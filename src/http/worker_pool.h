#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/accept_retry.h"
#include "http/connection.h"
#include "http/handler.h"

namespace naj {

// The threads of the pool that stay waiting for work however quiet it is:
// one to take the next readable connection, one so that taking it rarely
// has to start a thread first.
inline constexpr int kThreadsKeptWaiting = 2;

// The threads that serve connections, and the one epoll set in which the
// listening socket and every connection that waits for bytes of a request
// wait without a thread.
//
// Every thread of the pool that has nothing to do waits in the set; the
// kernel wakes one of them per readable connection or pending accept, most
// recently waiting first. A thread woken by the listening socket accepts one
// connection, lets the next thread accept the one after it, and serves its
// connection at once (the request has usually arrived with it), so a new
// connection costs one wake-up. A thread that takes a connection serves it
// until the socket has nothing more to read (handlers that wait keep their
// thread), then puts it back in the set. The pool grows without limit: the
// thread that takes a connection starts another first when it was the last
// one waiting, so a readable connection never waits for a busy thread to come
// back. A thread that waits for the idle limit without work ends, unless it
// is one of the kThreadsKeptWaiting.
//
// Thread-safe. Each thread of the pool owns a reference to it, so the pool
// lives as long as they do.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // A pool with no thread yet; nullptr and the error number when the epoll
  // set cannot be made.
  static std::shared_ptr<WorkerPool> create(Handler handler,
                                            std::chrono::milliseconds threadIdleLimit, int& error);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts threads until `count` wait in the set; 0 or the error number of
  // a failed start.
  int ensureWaitingThreads(int count);

  // Takes a connection accepted before the pool listened; it waits in the
  // set for its first bytes. 0, or the error number when it cannot be added
  // (the descriptor then stays the caller's).
  int admit(int fd, const sockaddr_storage& peer);

  // Accepts connections on `listeningFd`, a listening TCP socket named
  // `localAddress` in failure texts, from now on, and makes the socket
  // non-blocking. 0, or the error number when the socket cannot join the set.
  int listen(int listeningFd, std::string localAddress);

  // Waits until accepting has failed for good and returns that failure
  // ("accept tcp 127.0.0.1:50502: accept4: ..."). The listening socket is
  // not touched after that; the connections are served on, and once none is
  // left the threads end after the idle limit.
  Error waitForAcceptFailure();

 private:
  WorkerPool(Handler handler, std::chrono::milliseconds threadIdleLimit, int epollFd);

  static void* threadMain(void* self);  // takes a std::shared_ptr<WorkerPool>*
  void work();
  // Starts a thread that counts as waiting already; 0 or the error number.
  int startThread();
  // After the idle limit without work: whether the calling thread ends.
  bool retire();
  // Accepts the next connection and serves it on the calling thread;
  // `startError` is that of a failed start of the thread that was to take
  // the calling thread's place in the set (the connection is then closed and
  // accepting waits as after a temporary failure).
  void acceptAndServe(int startError);
  // Lets the next thread accept: the listening socket waits in the set again.
  void rearmListener();
  // Serves what the connection holds and parks or forgets it.
  void serve(ClientConnection* connection);
  // Puts a served connection (back) in the set; false if that failed.
  bool park(ClientConnection* connection);
  void link(ClientConnection* connection);
  void forget(ClientConnection* connection);  // unlinks and deletes a closed connection

  const Handler handler_;
  const std::chrono::milliseconds threadIdleLimit_;
  const int epollFd_;
  // Threads in, or on their way into, epoll_wait(2). Written by every pool
  // thread and by ensureWaitingThreads().
  std::atomic<int> waiting_{0};
  std::atomic<bool> admitting_{true};  // false once accepting has failed for good

  // The listening socket. Taken by one thread at a time (it waits in the set
  // with EPOLLONESHOT), so the delay after a failure is used by one at a time.
  int listenFd_ = -1;
  std::string localAddress_;
  AcceptRetryDelay retryDelay_;
  std::mutex failureLock_;
  std::condition_variable failed_;
  std::optional<Error> acceptFailure_;  // guarded by failureLock_

  // Every live connection, parked or served, so that none is lost track of.
  std::mutex liveLock_;
  ClientConnection* live_ = nullptr;  // guarded by liveLock_
  std::atomic<size_t> liveCount_{0};  // written under liveLock_, read by retire()
};

}  // namespace naj
