/*
 * Holds received socket bytes in one heap array, where begin_ and end_ bound the part not consumed
 * yet. Reads append at end_ and consume() advances begin_; a read short of room slides the pending
 * bytes to the front or moves them to a larger array. Views from pending() therefore must not be
 * kept across a read, shrink() or releaseIfEmpty().
 */
#include "http/input_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace naj {

void InputBuffer::consume(size_t count) {
  begin_ += count;
  // Rewinding an emptied buffer gives the next read the whole array without a memmove.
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
  // Never 0 here, since length is below limit and the step above left space after end_. A recv of
  // 0 bytes would return 0, which callers take for a closed peer.
  size_t room = std::min(capacity_ - end_, limit - length);
  while (true) {
    ssize_t got = ::recv(fd, data_.get() + end_, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) end_ += static_cast<size_t>(got);
    return got;
  }
}

ssize_t InputBuffer::readAvailable(int fd, size_t limit) {
  size_t length = end_ - begin_;
  if (length >= limit) {
    errno = ENOBUFS;
    return -1;
  }
  size_t wanted = std::min(kInitialSize, limit - length);
  if (capacity_ - end_ < wanted && begin_ > 0 && capacity_ - length >= wanted) {
    std::memmove(data_.get(), data_.get() + begin_, length);  // room at the front
    begin_ = 0;
    end_ = length;
  }
  if (capacity_ - end_ >= wanted) {
    size_t room = std::min(capacity_ - end_, limit - length);
    while (true) {
      ssize_t got = ::recv(fd, data_.get() + end_, room, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) end_ += static_cast<size_t>(got);
      return got;
    }
  }
  // Too little room: the read lands on the stack and the buffer grows by what
  // arrived, at least doubling, so that a head that trickles in is copied a
  // bounded number of times per byte.
  char landing[kInitialSize];
  while (true) {
    ssize_t got = ::recv(fd, landing, wanted, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      size_t needed = length + static_cast<size_t>(got);
      if (capacity_ - end_ < static_cast<size_t>(got)) {
        // With 100 bytes filling a 100-byte array and 50 arriving, needed is 150 and the new
        // capacity 200. The outer min stops the doubling at limit, which needed cannot exceed
        // because wanted was cut to limit - length.
        reallocate(std::min(std::max(needed, capacity_ * 2), std::max(needed, limit)));
      }
      std::memcpy(data_.get() + end_, landing, static_cast<size_t>(got));
      end_ += static_cast<size_t>(got);
    }
    return got;
  }
}

void InputBuffer::shrink() {
  if (capacity_ > kInitialSize && end_ - begin_ <= kInitialSize) reallocate(kInitialSize);
}

void InputBuffer::releaseIfEmpty() {
  if (end_ != begin_) return;
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace naj
