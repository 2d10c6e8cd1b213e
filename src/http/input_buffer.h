#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace naj {

// The bytes read from a connection and not used yet. A connection waiting for
// its next request holds no buffer at all; one waiting for the rest of a head
// holds a buffer at most about twice the size of what it has received.
class InputBuffer {
 public:
  std::string_view pending() const { return std::string_view(data_.get() + begin_, end_ - begin_); }
  void consume(size_t count);

  enum class ReadOutcome {
    kRead,        // bytes were added
    kWouldBlock,  // the socket has nothing to read now
    kPeerClosed,  // the peer has closed its side
    kFailed,      // the connection failed, or `limit` bytes are already pending
  };

  // Reads what the non-blocking socket has now, up to `limit` pending bytes
  // in all. The buffer grows to fit what arrives, starting from the size of
  // the first read, so that a few bytes of a head that stalls cost a few
  // bytes.
  ReadOutcome readAvailable(int fd, size_t limit);

  // Whether the last read found the socket's queue empty behind it (it
  // returned fewer bytes than there was room for, or nothing). Only then is
  // waiting for the socket's next readiness edge sure to end when more
  // arrives.
  bool socketDrained() const { return socketDrained_; }

  // Returns a grown buffer to its initial size when what is pending fits.
  void shrink();

  // Frees the buffer when nothing is pending (before the connection waits).
  void releaseIfEmpty();

 private:
  static constexpr size_t kInitialSize = 4096;

  void reallocate(size_t capacity);

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool socketDrained_ = false;
};

}  // namespace naj
