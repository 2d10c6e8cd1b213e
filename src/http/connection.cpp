#include "http/connection.h"

#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>

#include "base/process_log.h"
#include "http/chunked_body.h"
#include "http/connection_writer.h"
#include "http/input_buffer.h"
#include "http/request_parser.h"
#include "http/socket_io.h"

namespace {

constexpr int kKeepAlivePeriodSeconds = 15;
// The body of an "OPTIONS *" request that is read and discarded; a longer one
// closes the connection instead.
constexpr std::uint64_t kOptionsBodyLimit = 4096;
constexpr size_t kMaxStackTraceBytes = 64 * 1024;

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

void configureSocket(int fd) {
  int on = 1;
  int period = kKeepAlivePeriodSeconds;
  // Best effort: the connection works without any of them.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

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
// next request.
bool serveRequest(int fd, ParsedHead& head, InputBuffer& input, const Handler& handler) {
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
  if (!writer.keepsConnection()) return false;
  return skipBody(fd, head.body, input, std::numeric_limits<std::uint64_t>::max()) ==
         BodySkip::kDone;
}

// Reads, answers and reads again until the connection ends. Returns whether
// the connection should be closed with lingering (an answer was sent that the
// peer must be able to read) rather than at once.
bool serveRequests(int fd, const std::string& remoteAddr, const Handler& handler) {
  InputBuffer input;
  while (true) {
    if (input.pending().empty() && input.readIdle(fd) <= 0) return false;
    HeadScanner scanner;
    size_t headLength;
    while ((headLength = scanner.scan(input.pending())) == HeadScanner::kNotFound) {
      if (input.pending().size() >= kMaxRequestHeadBytes) {
        sendText(fd, kHeadTooLarge);
        return true;
      }
      ssize_t got = input.readFrom(fd, kMaxRequestHeadBytes);
      if (got < 0) return false;
      if (got == 0) {
        if (onlyLineEnds(input.pending())) return false;
        ParseOutcome truncated;
        truncated.status = 400;
        sendParseError(fd, truncated);
        return true;
      }
    }

    ParsedHead head;
    ParseOutcome outcome = parseRequestHead(input.pending().substr(0, headLength), head);
    if (outcome.state != ParseOutcome::State::kComplete) {
      sendParseError(fd, outcome);
      return true;
    }
    input.consume(headLength);
    input.shrink();
    head.request.remoteAddr = remoteAddr;
    head.request.cancel.clientFd = fd;
    if (!serveRequest(fd, head, input, handler)) return true;
  }
}

}  // namespace

void serveConnection(int fd, const std::string& remoteAddr, const Handler& handler) {
  configureSocket(fd);
  bool linger = false;
  try {
    linger = serveRequests(fd, remoteAddr, handler);
  } catch (const std::exception& fault) {
    logLine("http: panic serving " + remoteAddr + ": " + fault.what() + "\n" + stackTrace());
    linger = false;
  } catch (...) {
    logLine("http: panic serving " + remoteAddr + ": unknown exception\n" + stackTrace());
    linger = false;
  }
  if (linger) {
    closeLingering(fd);
  } else {
    ::close(fd);
  }
}
