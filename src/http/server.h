#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/thread_annotations.h"
#include "http/accept_retry.h"
#include "http/handler.h"
#include "runtime/event_loop.h"

namespace naj {

// The HTTP/1.0 and 1.1 server on a listening socket: a fixed set of event
// loops, one thread each, that share the socket. Each loop accepts
// connections when the kernel wakes it for one (EPOLLEXCLUSIVE: one loop per
// pending connection, one that is waiting) and serves them itself from
// accept to close (serveConnection); a connection never moves between
// threads, and no connection waits with a thread.
//
// A temporary accept failure (out of descriptors, buffers or memory, a
// connection aborted before it was taken) is logged as "http: Accept error:
// %v; retrying in %v", and the loops accept again after a delay that starts
// at 5ms, doubles with each further failure up to 1s and is reset by a
// success. Any other accept failure ends accepting ("accept tcp
// 127.0.0.1:50502: accept4: ..."); the loops go on serving the connections
// they have.
class Server {
 public:
  // Starts `loopCount` loops (0: one per core the process may run on) that
  // accept on `listeningFd`, a listening TCP socket that was given the
  // connection options (setConnectionOptions) before it listened, so that
  // every connection it accepts has them already. Makes the socket
  // non-blocking. The server only borrows it: its owner keeps it open while
  // the server lives. Fails when a loop or its thread cannot be made.
  static Error start(int listeningFd, Handler handler, std::unique_ptr<Server>* server,
                     int loopCount = 0);
  // Stops the loops, closing every connection, and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits until accepting has failed for good and returns that failure.
  Error waitForAcceptFailure();

  int loopCount() const { return static_cast<int>(loops_.size()); }

 private:
  Server(int listeningFd, Handler handler);
  // A loop's acceptor, from its start to a failure that ends accepting.
  static Spawned acceptConnections(EventLoop& loop, Server& server);
  void failAccepting(Error failure);
  // Ends accepting because a loop's acceptor could not be made: memory ran
  // out at the loop's start. Allocates nothing.
  void failStartingAcceptor();

  const int listenFd_;  // borrowed (see start())
  const std::string localAddress_;
  const Handler handler_;
  AcceptRetryDelay retryDelay_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;

  Mutex failureLock_;
  std::condition_variable failed_;
  std::optional<Error> acceptFailure_ GUARDED_BY(failureLock_);
  // The failure that failStartingAcceptor() reports, made beforehand since
  // memory has run out by then ("accept tcp 127.0.0.1:50502:
  // std::bad_alloc"); moved out by the first loop that reports it.
  Error acceptorFault_ GUARDED_BY(failureLock_);
};

// The loops of a server: one per core the process may run on
// (sched_getaffinity), at least one.
int loopsForThisProcess();

// Binds and listens on `address` ("127.0.0.1:50502") with the connection
// options and the deferred accept, into `*listener`. Errors are worded
// "listen tcp 127.0.0.1:50502: bind: address already in use" and the like.
Error listenOn(const std::string& address, FileDescriptor* listener);

// Serves on `listeningFd` (see Server) with `loopCount` loops (0: one per
// core the process may run on) for the rest of the process's life: returns
// only with the error that ended accepting, leaving the loops to serve the
// connections they have. A failure to start the loops (the process is out of
// descriptors or threads) is logged and waited out like a temporary accept
// failure.
Error serve(int listeningFd, const Handler& handler, int loopCount = 0);

// listenOn() and then serve(); `onListening`, when given, runs on the calling
// thread once the socket listens, before the first accept.
Error listenAndServe(const std::string& address, const Handler& handler,
                     const std::function<void()>& onListening = {}, int loopCount = 0);

}  // namespace naj
