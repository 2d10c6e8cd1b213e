#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "http/connection.h"
#include "http/handler.h"

namespace naj {

// The threads of the pool that stay waiting for work however quiet it is:
// one to take the next readable connection, one so that taking it rarely
// has to start a thread first.
inline constexpr int kThreadsKeptWaiting = 2;

// The threads that serve connections, and the one epoll set in which every
// connection that waits for bytes of a request waits without a thread.
//
// Every thread of the pool that has nothing to do waits in the set; the
// kernel wakes one of them per readable connection, most recently waiting
// first. A thread that takes a connection serves it until the socket has
// nothing more to read (handlers that wait keep their thread), then puts it
// back in the set. The pool grows without limit: the thread that takes a
// connection starts another first when it was the last one waiting, so a
// readable connection never waits for a busy thread to come back. A thread
// that waits for the idle limit without work ends, unless it is one of the
// kThreadsKeptWaiting.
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

  // Takes an accepted connection, which waits in the set for its first
  // bytes. 0, or the error number when it cannot be added (the connection
  // then stays the caller's).
  int admit(std::unique_ptr<ClientConnection>& connection);

  // No further connection will be admitted: once none is left, the threads
  // end after the idle limit.
  void stopAdmitting() { admitting_.store(false); }

 private:
  WorkerPool(Handler handler, std::chrono::milliseconds threadIdleLimit, int epollFd);

  static void* threadMain(void* self);  // takes a std::shared_ptr<WorkerPool>*
  void work();
  // Starts a thread that counts as waiting already; 0 or the error number.
  int startThread();
  // After the idle limit without work: whether the calling thread ends.
  bool retire();
  // Puts a served connection back in the set; false if that failed.
  bool rearm(ClientConnection* connection);
  void forget(ClientConnection* connection);  // unlinks and deletes a closed connection

  const Handler handler_;
  const std::chrono::milliseconds threadIdleLimit_;
  const int epollFd_;
  // Threads in, or on their way into, epoll_wait(2). Written by every pool
  // thread and by ensureWaitingThreads().
  std::atomic<int> waiting_{0};
  std::atomic<bool> admitting_{true};

  // Every live connection, parked or served, so that none is lost track of.
  std::mutex liveLock_;
  ClientConnection* live_ = nullptr;  // guarded by liveLock_
  std::atomic<size_t> liveCount_{0};  // written under liveLock_, read by retire()
};

}  // namespace naj
