#include "base/standard_stream.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

void writeStandardStream(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) ::kill(::getpid(), SIGPIPE);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}
