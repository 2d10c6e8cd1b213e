#pragma once

#include <cstddef>
#include <string>

#include "base/file_descriptor.h"
#include "http/handler.h"
#include "runtime/event_loop.h"

namespace naj {

// The largest request head (request line and header block) a connection
// accepts: 1 MiB plus 4 KiB of read slack.
inline constexpr size_t kMaxRequestHeadBytes = (1u << 20) + 4096;

// Serves one accepted connection on `loop` (the calling thread's) from its
// first byte to its close, with `handler` (which must outlive the loop's
// coroutines). `fd` is the connected socket, which the connection owns from
// here on, expected to carry the server's
// connection options (see setConnectionOptions), inherited from the listening
// socket; `remoteAddr` is the client's "ip:port".
//
// Requests are read, handled and answered one at a time, in order; there is
// no time limit of any kind. Nothing waits with a thread: while the client
// has not sent (the rest of) a request or cannot take more of the answer,
// the connection is only its coroutine's frame (with the bytes of a partial
// head) and the loop serves others. The request's cancellation signal fires
// when the client goes while its handler runs. When the client closes, an I/O
// error occurs or an answer ends the connection, the socket is closed (with
// lingering after an answer the client must be able to read). An exception
// that escapes the handler is logged ("http: panic serving ...") and closes
// the connection without a further answer. The loop's thread must block
// SIGPIPE.
Spawned serveConnection(EventLoop& loop, FileDescriptor fd, std::string remoteAddr,
                        const Handler& handler);

}  // namespace naj
