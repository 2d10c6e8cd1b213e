#include "http/connection.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "base/process_log.h"
#include "http/chunked_body.h"
#include "http/connection_writer.h"
#include "http/socket_io.h"

namespace naj {

namespace {

// The body of an "OPTIONS *" request that is read and discarded; a longer one
// closes the connection instead.
constexpr std::uint64_t kOptionsBodyLimit = 4096;
constexpr size_t kMaxStackTraceBytes = 64 * 1024;

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

void sendText(int fd, std::string_view text) { sendAll(fd, &text, 1); }

// The answer to a head that cannot be served: 400 (with its reason, if any)
// or 501.
void sendParseError(int fd, const ParseOutcome& outcome) {
  std::string answer;
  if (outcome.status == 501) {
    answer.append("HTTP/1.1 501 Not Implemented").append(kErrorHeaders);
    answer.append("Unsupported transfer encoding");
  } else {
    std::string status = "400 Bad Request";
    if (!outcome.reason.empty()) status.append(": ").append(outcome.reason);
    answer.append("HTTP/1.1 ").append(status).append(kErrorHeaders).append(status);
  }
  sendText(fd, answer);
}

// Whether the client has sent bytes that are not read yet (or closed).
bool bytesQueued(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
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

enum class BodySkip { kDone, kTooLong, kFailed };

// Reads past the request body (what is already in `input` first) so that the
// next request can be parsed; at most `limit` bytes of the connection.
BodySkip skipBody(int fd, const BodyFraming& body, InputBuffer& input, std::uint64_t limit) {
  constexpr size_t kReadLimit = 64 * 1024;
  if (body.kind == BodyFraming::Kind::kNone) return BodySkip::kDone;
  if (body.kind == BodyFraming::Kind::kLength && body.length > limit) return BodySkip::kTooLong;

  std::uint64_t remaining = body.length;
  std::uint64_t taken = 0;
  ChunkedBodySkipper chunks;
  while (true) {
    std::string_view pending = input.pending();
    if (body.kind == BodyFraming::Kind::kLength) {
      size_t take = static_cast<size_t>(std::min<std::uint64_t>(remaining, pending.size()));
      input.consume(take);
      remaining -= take;
      if (remaining == 0) return BodySkip::kDone;
    } else {
      size_t consumed = 0;
      ChunkedBodySkipper::Result result = chunks.consume(pending, consumed);
      input.consume(consumed);
      taken += consumed;
      if (result == ChunkedBodySkipper::Result::kDone) return BodySkip::kDone;
      if (result == ChunkedBodySkipper::Result::kMalformed) return BodySkip::kFailed;
      if (taken > limit) return BodySkip::kTooLong;
    }
    if (input.readFrom(fd, kReadLimit) <= 0) return BodySkip::kFailed;
  }
}

// Answers one parsed request. Returns whether the connection can carry the
// next request; when it cannot, sets `quietEnd` if the client has sent all
// that it is expected to.
bool serveRequest(int fd, ParsedHead& head, InputBuffer& input, const Handler& handler,
                  bool& quietEnd) {
  Request& request = head.request;
  bool atLeast11 = request.protoMajor > 1 || request.protoMinor >= 1;
  AnswerContext context;
  context.isHead = request.method == "HEAD";
  context.atLeast11 = atLeast11;
  context.http10KeepAlive = head.http10KeepAlive;
  context.closeAfter = head.wantsClose;
  ConnectionWriter writer(fd, context);

  if (head.expect == Expectation::kUnsupported) {
    writer.header().set("Connection", "close");
    writer.writeHeader(417);
    writer.finish();
    return false;
  }
  // A client that waits for "100 Continue" before it sends its body may never
  // send it, so what follows the head cannot be trusted to be the next request.
  bool awaitsContinue = head.expect == Expectation::kContinue && atLeast11 &&
                        head.body.kind != BodyFraming::Kind::kNone;

  if (request.method == "OPTIONS" && request.target == "*") {
    writer.header().set("Content-Length", "0");
    if (head.body.kind != BodyFraming::Kind::kNone) {
      if (awaitsContinue) sendText(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      if (skipBody(fd, head.body, input, kOptionsBodyLimit) != BodySkip::kDone) {
        writer.closeAfterAnswer();
      }
    }
    writer.finish();
    return writer.keepsConnection();
  }

  if (awaitsContinue) writer.closeAfterAnswer();
  handler(writer, request);
  writer.finish();
  if (!writer.keepsConnection()) {
    // The client sends nothing more after a request without a body that it
    // knows to be its last: no need to wait for its close.
    quietEnd = head.body.kind == BodyFraming::Kind::kNone && !awaitsContinue;
    return false;
  }
  return skipBody(fd, head.body, input, std::numeric_limits<std::uint64_t>::max()) ==
         BodySkip::kDone;
}

}  // namespace

ClientConnection::ClientConnection(int fd, std::string remoteAddr)
    : fd_(fd), remoteAddr_(std::move(remoteAddr)) {}

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) ::close(fd_);
}

ClientConnection::Outcome ClientConnection::serveRequests(const Handler& handler) {
  while (true) {
    size_t headLength;
    while ((headLength = scanner_.scan(input_.pending())) == HeadScanner::kNotFound) {
      if (input_.pending().size() >= kMaxRequestHeadBytes) {
        sendText(fd_, kHeadTooLarge);
        return Outcome::kCloseLingering;
      }
      ssize_t got = input_.readAvailable(fd_, kMaxRequestHeadBytes);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::kWait;
        return Outcome::kClose;
      }
      if (got == 0) {
        if (onlyLineEnds(input_.pending())) return Outcome::kClose;
        ParseOutcome truncated;
        truncated.status = 400;
        sendParseError(fd_, truncated);
        return Outcome::kCloseLingering;
      }
    }
    scanner_ = HeadScanner();

    ParsedHead head;
    ParseOutcome outcome = parseRequestHead(input_.pending().substr(0, headLength), head);
    if (outcome.state != ParseOutcome::State::kComplete) {
      sendParseError(fd_, outcome);
      return Outcome::kCloseLingering;
    }
    input_.consume(headLength);
    input_.shrink();
    head.request.remoteAddr = remoteAddr_;
    head.request.cancel.clientFd = fd_;
    bool quietEnd = false;
    if (!serveRequest(fd_, head, input_, handler, quietEnd)) {
      if (quietEnd && input_.pending().empty() && !bytesQueued(fd_)) return Outcome::kClose;
      return Outcome::kCloseLingering;
    }
    // The client has rarely sent its next request yet: waiting in the set
    // finds out with one system call fewer than trying to read first.
    if (input_.pending().empty()) return Outcome::kWait;
  }
}

ClientConnection::Next ClientConnection::serveReady(const Handler& handler) {
  Outcome outcome = Outcome::kClose;
  try {
    outcome = serveRequests(handler);
  } catch (const std::exception& fault) {
    logLine("http: panic serving " + remoteAddr_ + ": " + fault.what() + "\n" + stackTrace());
  } catch (...) {
    logLine("http: panic serving " + remoteAddr_ + ": unknown exception\n" + stackTrace());
  }
  if (outcome == Outcome::kWait) {
    input_.releaseIfEmpty();
    return Next::kWait;
  }
  if (outcome == Outcome::kCloseLingering) {
    closeLingering(fd_);
  } else {
    ::close(fd_);
  }
  fd_ = -1;
  return Next::kClosed;
}

}  // namespace naj
