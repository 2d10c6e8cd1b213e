/*
 * Writes answers to a connected socket, and sets up and ends the connection. sendAll and
 * sendFileAll loop over partial writes, repeat a call that a signal interrupted and stop at the
 * first other failure, which one reports as false and the other as a short count. They keep
 * SIGPIPE away differently: sendmsg takes a flag for it, while sendfile has none, so the pending
 * signal is taken afterwards.
 */
#include "http/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace naj {

namespace {

constexpr int kKeepAlivePeriodSeconds = 15;
constexpr int kMaxPieces = 8;
constexpr std::chrono::milliseconds kLingerTime{500};

// Takes a pending SIGPIPE of this thread, so that it cannot be delivered later
// (for example if the mask is ever lifted).
void consumeThreadSigpipe() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  struct timespec noWait {};
  // With a zero timeout the call fails at once with EAGAIN when no signal is pending, which ends
  // the loop; only an interruption repeats it.
  while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool sendAll(int fd, const std::string_view* pieces, size_t count, bool more) {
  struct iovec vectors[kMaxPieces];
  size_t used = 0;
  for (size_t i = 0; i < count && used < kMaxPieces; ++i) {
    if (pieces[i].empty()) continue;
    vectors[used].iov_base = const_cast<char*>(pieces[i].data());
    vectors[used].iov_len = pieces[i].size();
    ++used;
  }
  struct iovec* next = vectors;
  while (used > 0) {
    struct msghdr message {};
    message.msg_iov = next;
    message.msg_iovlen = used;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    // Drops the pieces sent whole, then moves into the one sent in part: with pieces of 10 and 20
    // bytes and 15 sent, the first goes and the second continues at byte 5 with 15 left.
    while (used > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --used;
    }
    if (used > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

std::uint64_t sendFileAll(int socketFd, int fileFd, std::uint64_t offset, std::uint64_t length) {
  constexpr std::uint64_t kMaxStep = 1u << 30;
  off_t position = static_cast<off_t>(offset);
  std::uint64_t sent = 0;
  while (sent < length) {
    size_t step = static_cast<size_t>(length - sent < kMaxStep ? length - sent : kMaxStep);
    // sendfile advances position itself, so a repeated call continues where the last one stopped.
    ssize_t result = ::sendfile(socketFd, fileFd, &position, step);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) consumeThreadSigpipe();
      break;
    }
    if (result == 0) break;  // the file is shorter than announced
    sent += static_cast<std::uint64_t>(result);
  }
  return sent;
}

void setConnectionOptions(int fd) {
  int on = 1;
  int period = kKeepAlivePeriodSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void closeLingering(int fd) {
  if (::shutdown(fd, SHUT_WR) == 0) {
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    char discard[4096];
    while (true) {
      // The time left is worked out anew each round, so a peer that keeps sending cannot stretch
      // the wait. Leaving at zero or below also matters because poll takes a negative timeout as
      // no limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd entry {
        fd, POLLIN, 0
      };
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t got = ::recv(fd, discard, sizeof discard, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace naj
