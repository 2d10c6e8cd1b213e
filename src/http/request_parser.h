#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.h"

namespace naj {

// Finds the end of a request head in bytes that arrive piece by piece, without
// examining any byte twice. Empty lines before the request line belong to the
// head. Bare LF line ends are accepted.
class HeadScanner {
 public:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  // `bytes` holds every byte seen so far (those of earlier calls first).
  // Returns the length of the head, up to and including the empty line that
  // ends it, or kNotFound when it has not ended yet.
  size_t scan(std::string_view bytes);

 private:
  enum class State { kLeadingLineStart, kLeadingCr, kInLine, kLineStart, kLineStartCr };
  State state_ = State::kLeadingLineStart;
  size_t scanned_ = 0;
};

// How the body that follows a request head is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // kLength only; never 0 (that is kNone)
};

// What the client's "Expect" header asks for.
enum class Expectation { kNone, kContinue, kUnsupported };

// A request head and what it says about the connection.
struct ParsedHead {
  // method, target, protocol, version, url, headers and host; remoteAddr and
  // cancel are the connection's to fill.
  Request request;
  BodyFraming body;
  // The connection must close after this answer: the client asked for it
  // ("Connection: close", or HTTP/1.0 without "keep-alive"), or the framing
  // cannot be trusted for a next request (Transfer-Encoding on HTTP/1.0, or
  // beside a Content-Length).
  bool wantsClose = false;
  // An HTTP/1.0 request with "Connection: keep-alive": the connection stays
  // open if the answer's length is known.
  bool http10KeepAlive = false;
  Expectation expect = Expectation::kNone;
};

struct ParseOutcome {
  enum class State { kNeedMore, kComplete, kError };
  State state = State::kNeedMore;
  int status = 0;  // kError: 400 (unparsable) or 501 (transfer coding)
  // kError with 400: one of the reasons that clients see after "400 Bad
  // Request: ", or empty for any other fault.
  std::string_view reason;
};

// Parses the request head at the start of `bytes` (an HTTP/1.0 or 1.1 request
// line and header block; what follows the head is left alone). A pure
// function: no I/O, and every input, however malformed, gives an outcome.
// Fills `head` only for kComplete.
ParseOutcome parseRequestHead(std::string_view bytes, ParsedHead* head);

}  // namespace naj
