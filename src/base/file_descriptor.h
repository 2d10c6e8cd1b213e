#pragma once

#include <unistd.h>

#include <utility>

namespace naj {

// Owns an open file descriptor and closes it when it goes out of scope, so a
// file opened for one use is closed on every way out of that use. A negative
// value owns nothing. It is exactly an int (held in a connection's frame, it
// costs what the number costs); a descriptor that is only borrowed stays a
// plain int in the borrower.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it: for one that must stay open
  // for the rest of the process (a listening socket its loops still watch).
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

static_assert(sizeof(FileDescriptor) == sizeof(int));

}  // namespace naj
