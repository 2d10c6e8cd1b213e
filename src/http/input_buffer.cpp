#include "http/input_buffer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void InputBuffer::consume(size_t count) {
  begin_ += count;
  if (begin_ == end_) begin_ = end_ = 0;
}

void InputBuffer::reallocate(size_t capacity) {
  std::unique_ptr<char[]> fresh(new char[capacity]);
  size_t length = end_ - begin_;
  if (length > 0) std::memcpy(fresh.get(), data_.get() + begin_, length);
  data_ = std::move(fresh);
  capacity_ = capacity;
  begin_ = 0;
  end_ = length;
}

ssize_t InputBuffer::readFrom(int fd, size_t limit) {
  size_t length = end_ - begin_;
  if (length >= limit) return -1;
  if (end_ == capacity_) {
    if (begin_ > 0 && capacity_ >= kInitialSize) {
      std::memmove(data_.get(), data_.get() + begin_, length);  // room at the front
      begin_ = 0;
      end_ = length;
    } else {
      reallocate(std::max(kInitialSize, std::min(capacity_ * 2, limit)));
    }
  }
  size_t room = std::min(capacity_ - end_, limit - length);
  while (true) {
    ssize_t got = ::recv(fd, data_.get() + end_, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) end_ += static_cast<size_t>(got);
    return got;
  }
}

void InputBuffer::shrink() {
  if (capacity_ > kInitialSize && end_ - begin_ <= kInitialSize) reallocate(kInitialSize);
}

bool InputBuffer::waitIdle(int fd) {
  if (end_ != begin_) return true;
  data_.reset();
  capacity_ = begin_ = end_ = 0;
  struct pollfd entry {
    fd, POLLIN, 0
  };
  while (true) {
    int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}
