#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "http/handler.h"

// Runs the HTTP/1.0 and 1.1 server: binds and listens on `address`
// ("127.0.0.1:50502"), then accepts connections on the calling thread for
// ever, serving each on a thread of its own with `handler`. Returns only with
// the error that ended the run (a bind or listen failure, or an accept
// failure that is not temporary), worded "listen tcp 127.0.0.1:50502: bind:
// address already in use" and the like. `onListening`, when given, runs on
// the calling thread once the socket listens, before the first accept.
Error listenAndServe(const std::string& address, const Handler& handler,
                     const std::function<void()>& onListening = {});

// Accepts connections on `listeningFd`, a listening TCP socket, for ever and
// serves each on a detached thread of its own with (a copy of) `handler`.
// A temporary accept failure (out of descriptors, buffers or memory, a
// connection aborted before it was taken) is logged as "http: Accept error:
// %v; retrying in %v" and retried after a delay that starts at 5ms, doubles
// with each further failure up to 1s and is reset by a success. Returns the
// first other accept failure ("accept tcp 127.0.0.1:50502: accept4: ...").
// Connection threads keep running after a return. Never blocks SIGPIPE on the
// calling thread.
Error serve(int listeningFd, const Handler& handler);
