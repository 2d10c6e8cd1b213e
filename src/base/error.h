#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace naj {

// What kind of failure an Error is, for the callers that act differently on
// one kind; set where the failure is found and kept when it is handed up. It
// never shows in a text: the message alone is what the logs see.
enum class ErrorKind : std::uint8_t {
  kPlain,  // any other failure (and the kind of no error)
  // The connection pool was closed before the operation sent anything
  // ("sql: database is closed").
  kClosed,
  // A deadline ended the wait ("timeout expired", "context deadline
  // exceeded", a TLS step's "timed out").
  kTimedOut,
  // The connection turned out unusable before the statement did anything
  // (closed by the server, broken): the operation may be repeated on another.
  kBrokenConnection,
};

// The result of every operation that can fail: empty on success, otherwise a
// message text and its kind. It is handed up unchanged; only the code that
// decides what to do about a failure writes it to a log. As small as the
// text it carries, so that returning one costs no more than a string.
class Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message)
      : failed_(true), kind_(kind), message_(std::move(message)) {}

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  // kPlain when there is no error.
  ErrorKind kind() const { return kind_; }
  // The exact text of the failure; empty when there is none.
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kPlain;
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
