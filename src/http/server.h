#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "http/handler.h"

namespace naj {

// How long a thread of the connection pool waits for work before it ends;
// the threads kept waiting for the next connection or readable one stay.
inline constexpr std::chrono::milliseconds kThreadIdleLimit{10000};

// Runs the HTTP/1.0 and 1.1 server: binds and listens on `address`
// ("127.0.0.1:50502"), then accepts connections for ever and serves them
// with `handler` (see serve()). Returns only with
// the error that ended the run (a bind or listen failure, or an accept
// failure that is not temporary), worded "listen tcp 127.0.0.1:50502: bind:
// address already in use" and the like. `onListening`, when given, runs on
// the calling thread once the socket listens, before the first accept.
Error listenAndServe(const std::string& address, const Handler& handler,
                     const std::function<void()>& onListening = {});

// Accepts connections on `listeningFd`, a listening TCP socket that was given
// the connection options (setConnectionOptions) before it listened, so that
// every connection it accepts has them already, for ever and
// serves them with (a copy of) `handler` on the threads of a pool that grows
// without limit, so that no connection with a request to serve ever waits for
// a thread; the calling thread only waits for the end. The socket is made
// non-blocking. A connection that waits for (the rest of) a request head holds
// no thread; a request keeps its thread until its answer is written. Threads
// beyond the two kept waiting for work end after `threadIdleLimit` without any.
// A temporary accept failure (out of descriptors, buffers or memory, a
// connection aborted before it was taken) is logged as "http: Accept error:
// %v; retrying in %v" and retried after a delay that starts at 5ms, doubles
// with each further failure up to 1s and is reset by a success. Returns the
// first other accept failure ("accept tcp 127.0.0.1:50502: accept4: ...").
// A pool thread that cannot be started when a connection is accepted is
// handled like a temporary accept failure ("start connection thread: ...")
// after closing that connection. Connections keep being served after a
// return. Never blocks SIGPIPE on the calling thread.
// A failure to make the pool's epoll set or its first threads is waited out
// like a temporary accept failure ("epoll_create1: ...").
Error serve(int listeningFd, const Handler& handler,
            std::chrono::milliseconds threadIdleLimit = kThreadIdleLimit);

}  // namespace naj
