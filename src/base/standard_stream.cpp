#include "base/standard_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace naj {

namespace {

// The kernel keeps one write(2) to a pipe in one piece only up to PIPE_BUF
// bytes, and any write may be cut short; the rest of a longer text would then
// follow another thread's bytes. So the writes of one text go out under a lock
// of the stream, held until the text is out.
std::mutex& streamLock(int fd) {
  static std::mutex locks[8];
  return locks[static_cast<unsigned>(fd) % 8];
}

}  // namespace

void writeStandardStream(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> hold(streamLock(fd));
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A stream inherited in non-blocking mode: wait until it drains
        // rather than leave half a line for the next one to continue.
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        return;
      }
      if (errno == EPIPE) ::kill(::getpid(), SIGPIPE);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace naj
