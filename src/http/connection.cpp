#include "http/connection.h"

#include <execinfo.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "base/process_log.h"
#include "http/chunked_body.h"
#include "http/connection_socket.h"
#include "http/connection_writer.h"
#include "http/input_buffer.h"
#include "http/request_parser.h"
#include "http/socket_io.h"
#include "runtime/task.h"

namespace naj {

namespace {

// The body of an "OPTIONS *" request that is read and discarded; a longer one
// closes the connection instead.
constexpr std::uint64_t kOptionsBodyLimit = 4096;
constexpr size_t kMaxStackTraceBytes = 64 * 1024;
// How long a closing connection discards what the client still sends, so
// that a reset does not destroy the answer in the client's receive queue.
constexpr std::chrono::milliseconds kLingerTime{500};
// Bytes of a request body read at once while it is skipped.
constexpr size_t kBodyReadLimit = 64 * 1024;

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// How a connection goes on after a request.
enum class Next {
  kRequest,      // the connection carries the next request
  kClose,        // it ends; the client expects nothing more
  kCloseLinger,  // it ends after the client has had time to read the answer
};

// Sends all of `text`, waiting while the socket is full; false when the
// connection failed.
Task<bool> sendText(ConnectionSocket& socket, std::string_view text) {
  while (!text.empty()) {
    size_t sent = 0;
    if (Error error = sendAvailable(socket.fd(), &text, 1, false, &sent)) co_return false;
    text.remove_prefix(sent);
    if (!text.empty()) co_await socket.writable();
  }
  co_return true;
}

// The answer to a head that cannot be served: 400 (with its reason, if any)
// or 501.
std::string parseErrorAnswer(const ParseOutcome& outcome) {
  std::string answer;
  if (outcome.status == 501) {
    answer.append("HTTP/1.1 501 Not Implemented").append(kErrorHeaders);
    answer.append("Unsupported transfer encoding");
  } else {
    std::string status = "400 Bad Request";
    if (!outcome.reason.empty()) status.append(": ").append(outcome.reason);
    answer.append("HTTP/1.1 ").append(status).append(kErrorHeaders).append(status);
  }
  return answer;
}

// Whether the client has sent bytes that are not read yet: closing then
// would reset the connection and could destroy the answer in the client's
// receive queue. A client that has closed already (as one that asked for
// "Connection: close" does once it has the answer) has none.
bool bytesQueued(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool onlyLineEnds(std::string_view bytes) {
  return bytes.find_first_not_of("\r\n") == std::string_view::npos;
}

// The stack of the calling thread, one frame per line, cut at 64 KiB.
std::string stackTrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; symbols != nullptr && i < count; ++i) {
    trace.append(symbols[i]).append("\n");
    if (trace.size() >= kMaxStackTraceBytes) break;
  }
  std::free(symbols);
  if (trace.size() > kMaxStackTraceBytes) trace.resize(kMaxStackTraceBytes);
  return trace;
}

// Reads more of the connection into `input`, waiting until something
// arrives; false when the client closed or the connection failed.
Task<bool> readMore(ConnectionSocket& socket, InputBuffer& input, size_t limit) {
  while (true) {
    switch (input.readAvailable(socket.fd(), limit)) {
      case InputBuffer::ReadOutcome::kRead:
        co_return true;
      case InputBuffer::ReadOutcome::kWouldBlock:
        co_await socket.readable();
        break;
      case InputBuffer::ReadOutcome::kPeerClosed:
      case InputBuffer::ReadOutcome::kFailed:
        co_return false;
    }
  }
}

enum class BodySkip { kDone, kTooLong, kFailed };

// Reads past the request body (what is already in `input` first) so that the
// next request can be parsed; at most `limit` bytes of the connection.
Task<BodySkip> skipBody(ConnectionSocket& socket, const BodyFraming& body, InputBuffer& input,
                        std::uint64_t limit) {
  if (body.kind == BodyFraming::Kind::kNone) co_return BodySkip::kDone;
  if (body.kind == BodyFraming::Kind::kLength && body.length > limit) co_return BodySkip::kTooLong;

  std::uint64_t remaining = body.length;
  std::uint64_t taken = 0;
  ChunkedBodySkipper chunks(kMaxRequestHeadBytes);
  while (true) {
    std::string_view pending = input.pending();
    if (body.kind == BodyFraming::Kind::kLength) {
      size_t take = static_cast<size_t>(std::min<std::uint64_t>(remaining, pending.size()));
      input.consume(take);
      remaining -= take;
      if (remaining == 0) co_return BodySkip::kDone;
    } else {
      size_t consumed = 0;
      ChunkedBodySkipper::Result result = chunks.consume(pending, &consumed);
      input.consume(consumed);
      taken += consumed;
      if (result == ChunkedBodySkipper::Result::kDone) co_return BodySkip::kDone;
      if (result == ChunkedBodySkipper::Result::kMalformed) co_return BodySkip::kFailed;
      if (taken > limit) co_return BodySkip::kTooLong;
    }
    if (!co_await readMore(socket, input, kBodyReadLimit)) co_return BodySkip::kFailed;
  }
}

// The request's cancellation signal fires when the client goes, while the
// handler runs (and however it ends).
class GoneWatch {
 public:
  GoneWatch(ConnectionSocket& socket, CancelSignal& signal) : socket_(socket) {
    socket_.watchGone(&signal);
  }
  ~GoneWatch() { socket_.unwatchGone(); }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

 private:
  ConnectionSocket& socket_;
};

// Answers one parsed request, `head` of which the caller keeps alive.
Task<Next> serveRequest(ConnectionSocket& socket, ParsedHead& head, InputBuffer& input,
                        const Handler& handler) {
  Request& request = head.request;
  bool atLeast11 = request.protoMajor > 1 || request.protoMinor >= 1;
  AnswerContext context;
  context.isHead = request.method == "HEAD";
  context.atLeast11 = atLeast11;
  context.http10KeepAlive = head.http10KeepAlive;
  context.closeAfter = head.wantsClose;
  ConnectionWriter writer(socket, context);

  if (head.expect == Expectation::kUnsupported) {
    writer.header().set("Connection", "close");
    writer.setStatus(417);
    co_await writer.finish();
    co_return Next::kCloseLinger;
  }
  // A client that waits for "100 Continue" before it sends its body may never
  // send it, so what follows the head cannot be trusted to be the next request.
  bool awaitsContinue = head.expect == Expectation::kContinue && atLeast11 &&
                        head.body.kind != BodyFraming::Kind::kNone;

  if (request.method == "OPTIONS" && request.target == "*") {
    writer.header().set("Content-Length", "0");
    if (head.body.kind != BodyFraming::Kind::kNone) {
      if (awaitsContinue) co_await sendText(socket, "HTTP/1.1 100 Continue\r\n\r\n");
      if (co_await skipBody(socket, head.body, input, kOptionsBodyLimit) != BodySkip::kDone) {
        writer.closeAfterAnswer();
      }
    }
    co_await writer.finish();
    co_return writer.keepsConnection() ? Next::kRequest : Next::kCloseLinger;
  }

  if (awaitsContinue) writer.closeAfterAnswer();
  {
    GoneWatch watching(socket, request.cancel);
    co_await handler(writer, request);
  }
  co_await writer.finish();
  if (!writer.keepsConnection()) {
    // The client sends nothing more after a request without a body that it
    // knows to be its last: no need to wait for its close.
    bool quietEnd = head.body.kind == BodyFraming::Kind::kNone && !awaitsContinue;
    if (quietEnd && input.pending().empty() && !bytesQueued(socket.fd())) co_return Next::kClose;
    co_return Next::kCloseLinger;
  }
  if (head.body.kind == BodyFraming::Kind::kNone) co_return Next::kRequest;
  BodySkip skipped =
      co_await skipBody(socket, head.body, input, std::numeric_limits<std::uint64_t>::max());
  co_return skipped == BodySkip::kDone ? Next::kRequest : Next::kCloseLinger;
}

// Parses the head of `headLength` bytes at the start of `input` and answers
// it. Its own frame holds the request while it is served, so that a
// connection waiting between requests keeps none of it.
Task<Next> answerHead(ConnectionSocket& socket, InputBuffer& input, size_t headLength,
                      const std::string& remoteAddr, const Handler& handler) {
  ParsedHead head;
  ParseOutcome outcome = parseRequestHead(input.pending().substr(0, headLength), &head);
  if (outcome.state != ParseOutcome::State::kComplete) {
    std::string answer = parseErrorAnswer(outcome);
    co_await sendText(socket, answer);
    co_return Next::kCloseLinger;
  }
  input.consume(headLength);
  input.shrink();
  head.request.remoteAddr = remoteAddr;
  co_return co_await serveRequest(socket, head, input, handler);
}

// Answers a head that is too large, or cut short by the client's close, in
// a frame of its own: the connection's frame stays small.
Task<> refuseHead(ConnectionSocket& socket, bool tooLarge) {
  if (tooLarge) {
    co_await sendText(socket, kHeadTooLarge);
    co_return;
  }
  ParseOutcome truncated;
  truncated.status = 400;
  std::string answer = parseErrorAnswer(truncated);
  co_await sendText(socket, answer);
}

// Ends the sending side, discards what the client goes on sending until it
// closes (kLingerTime at most); the socket's owner then closes it.
Task<> linger(ConnectionSocket& socket) {
  if (::shutdown(socket.fd(), SHUT_WR) != 0) co_return;
  SteadyTime deadline = std::chrono::steady_clock::now() + kLingerTime;
  // What arrives is thrown away, so every lingering connection of the loop
  // can read into the same place.
  thread_local char discard[4096];
  while (true) {
    ssize_t got = ::recv(socket.fd(), discard, sizeof discard, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
    if (!co_await socket.readableUntil(deadline)) co_return;
  }
}

}  // namespace

Spawned serveConnection(EventLoop& loop, FileDescriptor fd, std::string remoteAddr,
                        const Handler& handler) {
  ConnectionSocket socket(loop, std::move(fd));
  InputBuffer input;
  HeadScanner scanner;
  Next next = Next::kClose;
  while (true) {
    size_t headLength = scanner.scan(input.pending());
    if (headLength == HeadScanner::kNotFound) {
      if (input.pending().size() >= kMaxRequestHeadBytes) {
        co_await refuseHead(socket, true);
        next = Next::kCloseLinger;
        break;
      }
      InputBuffer::ReadOutcome got = input.readAvailable(socket.fd(), kMaxRequestHeadBytes);
      if (got == InputBuffer::ReadOutcome::kWouldBlock) {
        input.releaseIfEmpty();
        co_await socket.readable();
        continue;
      }
      if (got == InputBuffer::ReadOutcome::kFailed) break;
      if (got == InputBuffer::ReadOutcome::kPeerClosed) {
        if (onlyLineEnds(input.pending())) break;
        co_await refuseHead(socket, false);
        next = Next::kCloseLinger;
        break;
      }
      continue;
    }
    scanner = HeadScanner();
    next = Next::kClose;
    try {
      next = co_await answerHead(socket, input, headLength, remoteAddr, handler);
    } catch (const std::exception& fault) {
      logLine("http: panic serving " + remoteAddr + ": " + fault.what() + "\n" + stackTrace());
    } catch (...) {
      logLine("http: panic serving " + remoteAddr + ": unknown exception\n" + stackTrace());
    }
    if (next != Next::kRequest) break;
    // The client has rarely sent its next request yet: when the last read
    // emptied the socket, waiting for its next edge saves a read that would
    // find nothing.
    if (input.pending().empty() && input.socketDrained()) {
      input.releaseIfEmpty();
      co_await socket.readable();
    }
  }
  if (next == Next::kCloseLinger) co_await linger(socket);
}

}  // namespace naj
