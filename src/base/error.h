#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace naj {

// The result of every operation that can fail: empty on success, otherwise a
// message text. It is handed up unchanged; only the code that decides what to
// do about a failure writes it to a log.
class Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  // The exact text of the failure; empty when there is none.
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// "<operation> <path>: <system error text>", the form of every failed file
// operation (for example "open /etc/najdb.conf: no such file or directory").
Error pathError(std::string_view operation, std::string_view path, int errorNumber);

// The system's text for an errno value, in lower case ("no such file or
// directory", "permission denied", "is a directory").
std::string systemErrorText(int errorNumber);

// Whether an errno value of a non-blocking call means "not now, try when the
// descriptor is ready" (EAGAIN, EWOULDBLOCK).
inline bool wouldBlock(int errorNumber) {
  return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK;
}

}  // namespace naj
