#include "base/standard_stream.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"

namespace naj {

namespace {

// The kernel keeps one write(2) to a pipe in one piece only up to PIPE_BUF
// bytes (and a file or a local stream socket keeps such a write whole too,
// short of a full disk); a longer write may be cut short, and the rest of its
// text would then follow another thread's bytes. So a text of up to PIPE_BUF
// bytes goes out in one write under a shared hold of the stream's lock, and
// such texts never wait for each other (every request logs one); a longer
// text, or the rest of one that was cut short after all, goes out under the
// exclusive hold, which keeps every other text out until it is done.
std::shared_mutex& streamLock(int fd) {
  static std::shared_mutex locks[8];
  return locks[static_cast<unsigned>(fd) % 8];
}

// A text that a full disk (or a file size limit) cut short leaves its start
// in the file, without its line feed. The next text that gets out then comes
// after that line feed, so that the fragment stays a line of its own and the
// text is not glued to it. While the disk stays full every text fails at
// once, and it must stay that cheap: no writer waits for another meanwhile.
enum class Fragment { none, open, closing };
std::atomic<Fragment>& fragment(int fd) {
  static std::atomic<Fragment> states[8];
  return states[static_cast<unsigned>(fd) % 8];
}

// One write(2) of `bytes`, repeated when a signal interrupts it before it
// wrote anything. Returns what write(2) returned.
ssize_t writeOnce(int fd, std::string_view bytes) {
  ssize_t written;
  do {
    written = ::write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written;
}

// A broken standard stream raises SIGPIPE, as a plain write(2) to it would.
void raiseIfBrokenPipe() {
  if (errno == EPIPE) ::kill(::getpid(), SIGPIPE);
}

// Writes all of `bytes` under the exclusive hold. `begun` tells whether a
// first part of the text is out already. Returns whether all of it got out.
bool writeRest(int fd, std::string_view bytes, bool begun) {
  while (!bytes.empty()) {
    ssize_t written = writeOnce(fd, bytes);
    if (written < 0 && wouldBlock(errno)) {
      // A stream inherited in non-blocking mode: wait until it drains rather
      // than leave half a line for the next one to continue.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      return false;
    }
    if (written < 0) {
      if (begun) fragment(fd).store(Fragment::open);
      raiseIfBrokenPipe();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
    begun = true;
  }
  return true;
}

// A text of up to PIPE_BUF bytes while a fragment lacks its line feed: one
// writer at a time tries to put out the line feed and its text in one write;
// a text that comes while another writer tries is lost, as it most likely
// would be on the full disk. Under the shared hold.
void writeAfterFragment(int fd, std::string_view bytes) {
  Fragment expected = Fragment::open;
  if (!fragment(fd).compare_exchange_strong(expected, Fragment::closing)) return;
  char line[PIPE_BUF + 1];
  line[0] = '\n';
  std::copy(bytes.begin(), bytes.end(), line + 1);
  ssize_t written = writeOnce(fd, std::string_view(line, bytes.size() + 1));
  if (written == static_cast<ssize_t>(bytes.size() + 1)) {
    fragment(fd).store(Fragment::none);
    return;
  }
  // Not out, or cut short in its own write: a fragment still lacks its line feed.
  fragment(fd).store(Fragment::open);
  if (written < 0) raiseIfBrokenPipe();
}

}  // namespace

void writeStandardStream(int fd, std::string_view bytes) {
  bool begun = false;
  if (bytes.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> hold(streamLock(fd));
    if (fragment(fd).load() != Fragment::none) return writeAfterFragment(fd, bytes);
    ssize_t written = writeOnce(fd, bytes);
    if (written == static_cast<ssize_t>(bytes.size())) return;
    if (written < 0 && !wouldBlock(errno)) return raiseIfBrokenPipe();
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      begun = true;
    }
  }
  std::unique_lock<std::shared_mutex> hold(streamLock(fd));
  // No other writer is at work: the line feed that ends the fragment goes
  // out on its own, and the text after it still in one write.
  if (!begun && fragment(fd).load() != Fragment::none) {
    if (!writeRest(fd, "\n", false)) return;
    fragment(fd).store(Fragment::none);
  }
  writeRest(fd, bytes, begun);
}

}  // namespace naj
