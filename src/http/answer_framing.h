#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace naj {

// How an answer is framed: whether and how its body is delimited, which
// length it announces, and whether the connection carries another request
// after it. A pure decision from what is known when the answer's head is
// fixed; ConnectionWriter carries it out and writeAnswerHead writes it.
//
// The rules:
//  - 1xx, 204 and 304 answers have no body: a Content-Length the handler set
//    goes, and a 304 loses its Content-Type too. A HEAD answer's body is
//    never sent, but its head announces the length a GET would have.
//  - A Content-Length the handler set frames the body.
//  - Otherwise, when the handler has finished and its whole body is still
//    buffered (at most kAnswerBufferSize bytes), the server announces that
//    length, "0" for an empty body; but an empty HEAD answer announces none
//    (its handler may have skipped the body on purpose).
//  - A body of unknown length goes in chunked coding to an HTTP/1.1 client
//    and runs to the connection's close for an HTTP/1.0 client.
//  - HTTP/1.1 keeps the connection unless the client or the server asked to
//    close; an answer that closes it says "Connection: close" (unless the
//    handler's Connection field says so already, which then goes as set).
//  - HTTP/1.0 keeps the connection only when the client asked for keep-alive,
//    nobody asked to close and the answer's end is known without the close;
//    the answer then says "Connection: keep-alive" (unless the handler set a
//    Connection field of its own). An HTTP/1.0 answer that closes adds no
//    Connection field, and drops the handler's unless it says "close".
//  - The handler's Transfer-Encoding is never sent: the framing is the
//    server's to choose.

// The answer buffer: a body that fits is sent with a length of the server's.
inline constexpr std::size_t kAnswerBufferSize = 2048;

// Whether an answer of `status` may have a body (not 1xx, 204 or 304).
constexpr bool statusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// What the framing is decided from.
struct AnswerFacts {
  int status = 200;
  bool isHead = false;
  bool atLeast11 = true;         // the request's protocol is HTTP/1.1 or later
  bool http10KeepAlive = false;  // an HTTP/1.0 client sent "Connection: keep-alive"
  bool closeAfter = false;       // the client or the server has asked to close
  // The handler's header fields, as set when the head is fixed.
  std::optional<std::uint64_t> declaredLength = std::nullopt;  // a valid Content-Length
  bool handlerConnection = false;                              // a Connection field
  bool handlerAsksClose = false;                               // ... that holds the token "close"
  // The body bytes buffered so far; with `handlerDone` they are the whole body.
  std::size_t buffered = 0;
  bool handlerDone = false;
};

struct AnswerFraming {
  enum class Body {
    kNone,        // nothing is sent after the head (HEAD, 1xx, 204, 304)
    kLength,      // `length` bytes
    kChunked,     // in chunked coding
    kUntilClose,  // up to the connection's close
  };
  // What becomes of the Connection field.
  enum class Connection {
    kAsSet,      // the handler's field, if any, goes as set
    kClose,      // the handler's field goes; "Connection: close" is sent
    kKeepAlive,  // "Connection: keep-alive" is sent (the handler set none)
    kOmitted,    // the handler's field goes and none is sent
  };

  Body body = Body::kNone;
  // The length the head announces (also for HEAD); nullopt for none.
  std::optional<std::uint64_t> length;
  bool lengthAdded = false;        // the server writes `length`; else it is the handler's field
  bool dropHandlerLength = false;  // the status has no body: the handler's Content-Length goes
  bool dropContentType = false;    // 304: the handler's Content-Type goes
  Connection connection = Connection::kAsSet;
  bool closeAfter = false;  // the connection closes after this answer
};

AnswerFraming decideFraming(const AnswerFacts& facts);

}  // namespace naj
