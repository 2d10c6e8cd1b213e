#pragma once

#include <sys/types.h>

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

  // Reads what the socket has, up to `limit` pending bytes in all (the buffer
  // grows up to that), waiting for data if there is none. Returns recv(2)'s
  // result: 0 when the peer has closed, -1 on failure (also when `limit`
  // bytes are already pending).
  ssize_t readFrom(int fd, size_t limit);

  // Like readFrom(), but never waits: -1 with errno EAGAIN when the socket
  // has nothing to read now. The buffer grows to fit what arrives, starting
  // from the size of the first read, so that a few bytes of a head that
  // stalls cost a few bytes.
  ssize_t readAvailable(int fd, size_t limit);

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
};

}  // namespace naj
