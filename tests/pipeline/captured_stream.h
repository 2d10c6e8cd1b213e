#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

// Puts a message-preserving socket in place of a standard stream (STDOUT_FILENO
// or STDERR_FILENO) for the object's lifetime, so that a test sees each
// write(2) as one message.
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) throw std::runtime_error("socketpair");
    reader_ = pair[0];
    saved_ = ::dup(fd_);
    ::dup2(pair[1], fd_);
    ::close(pair[1]);
  }
  ~CapturedStream() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(reader_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // The writes made since the last call, one element each, in order.
  std::vector<std::string> writes() {
    std::vector<std::string> result;
    char buffer[65536];
    for (;;) {
      ssize_t got = ::recv(reader_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      result.emplace_back(buffer, static_cast<size_t>(got));
    }
    return result;
  }

 private:
  int fd_;
  int saved_;
  int reader_;
};
