#pragma once

#include <string>

#include "http/handler.h"

// The largest request head (request line and header block) a connection
// accepts: 1 MiB plus 4 KiB of read slack.
inline constexpr size_t kMaxRequestHeadBytes = (1u << 20) + 4096;

// Serves one accepted connection on the calling thread until the client
// closes it, an I/O error occurs or an answer ends it; then closes `fd`.
// Requests are read, handled and answered one at a time, in order. There is
// no time limit of any kind. An exception that escapes the handler is logged
// ("http: panic serving ...") and closes the connection without a further
// answer. The caller must block SIGPIPE on this thread.
void serveConnection(int fd, const std::string& remoteAddr, const Handler& handler);
