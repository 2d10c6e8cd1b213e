/*
 * Writes to sockets without waiting: both senders loop until everything is taken, the socket is
 * full or the call fails. A full socket returns no error, so the caller must compare `*sent` with
 * what it asked for; on failure, `*sent` still counts the bytes taken before it.
 */
#include "http/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "base/error.h"

namespace naj {

namespace {

constexpr int kKeepAlivePeriodSeconds = 15;
constexpr int kMaxPieces = 8;

// Takes a pending SIGPIPE of this thread, so that it cannot be delivered later
// (for example if the mask is ever lifted).
void consumeThreadSigpipe() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // A zero timeout makes sigtimedwait poll: with no SIGPIPE pending it fails with EAGAIN, which
  // ends the loop.
  struct timespec noWait {};
  while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
  }
}

}  // namespace

Error sendAvailable(int fd, const std::string_view* pieces, size_t count, bool more, size_t* sent) {
  struct iovec vectors[kMaxPieces];
  size_t used = 0;
  for (size_t i = 0; i < count && used < kMaxPieces; ++i) {
    if (pieces[i].empty()) continue;
    vectors[used].iov_base = const_cast<char*>(pieces[i].data());
    vectors[used].iov_len = pieces[i].size();
    ++used;
  }
  *sent = 0;
  struct iovec* next = vectors;
  while (used > 0) {
    struct msghdr message {};
    message.msg_iov = next;
    message.msg_iovlen = used;
    ssize_t result = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (result < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return Error();
      return Error("send: " + systemErrorText(errno));
    }
    *sent += static_cast<size_t>(result);
    size_t left = static_cast<size_t>(result);
    // Skips the pieces that were sent whole. With pieces of 100 and 50 bytes and 120 taken, the
    // first is passed, 20 is less than 50, and one piece stays unfinished.
    while (used > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --used;
    }
    if (used > 0) {
      // The socket took part of it: it is full now.
      return Error();
    }
  }
  return Error();
}

Error sendFileAvailable(int socketFd, int fileFd, std::uint64_t offset, std::uint64_t length,
                        std::uint64_t* sent) {
  constexpr std::uint64_t kMaxStep = 1u << 30;
  off_t position = static_cast<off_t>(offset);
  *sent = 0;
  while (*sent < length) {
    size_t step = static_cast<size_t>(length - *sent < kMaxStep ? length - *sent : kMaxStep);
    ssize_t result = ::sendfile(socketFd, fileFd, &position, step);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return Error();
      // Saved first, because consumeThreadSigpipe() can overwrite errno before the error text is
      // made.
      int error = errno;
      if (error == EPIPE) consumeThreadSigpipe();
      return Error("sendfile: " + systemErrorText(error));
    }
    // sendfile(2) gives 0 at the end of the file; without this return the loop would repeat
    // forever, as `*sent` would stop growing.
    if (result == 0) return Error("sendfile: the file ended early");
    *sent += static_cast<std::uint64_t>(result);
  }
  return Error();
}

void setConnectionOptions(int fd) {
  int on = 1;
  int period = kKeepAlivePeriodSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace naj
