#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

// The bytes read from a connection and not used yet. It starts small and
// grows as a large request head needs; shrink() gives the memory back once
// such a head is done with, and an idle connection holds no buffer at all.
class InputBuffer {
 public:
  std::string_view pending() const { return std::string_view(data_.get() + begin_, end_ - begin_); }
  void consume(size_t count);

  // Reads what the socket has, up to `limit` pending bytes in all (the buffer
  // grows up to that). Returns recv(2)'s result: 0 when the peer has closed,
  // -1 on failure (also when `limit` bytes are already pending).
  ssize_t readFrom(int fd, size_t limit);

  // Returns a grown buffer to its initial size when what is pending fits.
  void shrink();

  // Reads like readFrom() when nothing is pending, waiting without a buffer
  // of its own: the buffer is freed, the read goes to the caller's stack and
  // is copied into a new buffer. A connection waiting for its next request
  // thus holds no memory here, at no cost in system calls.
  ssize_t readIdle(int fd);

 private:
  static constexpr size_t kInitialSize = 4096;

  void reallocate(size_t capacity);

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};
