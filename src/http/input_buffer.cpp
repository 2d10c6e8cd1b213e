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

InputBuffer::ReadOutcome InputBuffer::readAvailable(int fd, size_t limit) {
  size_t length = end_ - begin_;
  if (length >= limit) return ReadOutcome::kFailed;
  size_t wanted = std::min(kInitialSize, limit - length);
  if (capacity_ - end_ < wanted && begin_ > 0 && capacity_ - length >= wanted) {
    std::memmove(data_.get(), data_.get() + begin_, length);  // room at the front
    begin_ = 0;
    end_ = length;
  }
  // With too little room the read lands on the stack and the buffer grows by
  // what arrived, at least doubling, so that a head that trickles in is
  // copied a bounded number of times per byte.
  char landing[kInitialSize];
  bool direct = capacity_ - end_ >= wanted;
  size_t room = direct ? std::min(capacity_ - end_, limit - length) : wanted;
  char* into = direct ? data_.get() + end_ : landing;
  ssize_t got;
  do {
    got = ::recv(fd, into, room, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    socketDrained_ = errno == EAGAIN || errno == EWOULDBLOCK;
    return socketDrained_ ? ReadOutcome::kWouldBlock : ReadOutcome::kFailed;
  }
  socketDrained_ = static_cast<size_t>(got) < room;
  if (got == 0) return ReadOutcome::kPeerClosed;
  if (!direct) {
    size_t needed = length + static_cast<size_t>(got);
    if (capacity_ - end_ < static_cast<size_t>(got)) {
      reallocate(std::min(std::max(needed, capacity_ * 2), std::max(needed, limit)));
    }
    std::memcpy(data_.get() + end_, landing, static_cast<size_t>(got));
  }
  end_ += static_cast<size_t>(got);
  return ReadOutcome::kRead;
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
