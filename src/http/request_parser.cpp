#include "http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/trim.h"
#include "http/content_length.h"
#include "http/request_target.h"
#include "http/tokens.h"

namespace naj {

size_t HeadScanner::scan(std::string_view bytes) {
  while (scanned_ < bytes.size()) {
    if (state_ == State::kInLine) {
      const void* newline = std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_);
      if (newline == nullptr) {
        scanned_ = bytes.size();
        return kNotFound;
      }
      scanned_ = static_cast<size_t>(static_cast<const char*>(newline) - bytes.data()) + 1;
      state_ = State::kLineStart;
      continue;
    }
    char c = bytes[scanned_++];
    switch (state_) {
      case State::kLeadingLineStart:
        state_ = c == '\n'   ? State::kLeadingLineStart
                 : c == '\r' ? State::kLeadingCr
                             : State::kInLine;
        break;
      case State::kLeadingCr:
        state_ = c == '\n' ? State::kLeadingLineStart : State::kInLine;
        break;
      case State::kLineStart:
        if (c == '\n') return scanned_;
        state_ = c == '\r' ? State::kLineStartCr : State::kInLine;
        break;
      case State::kLineStartCr:
        if (c == '\n') return scanned_;
        state_ = State::kInLine;
        break;
      case State::kInLine:
        break;
    }
  }
  return kNotFound;
}

namespace {

constexpr std::string_view kMissingHost = "missing required Host header";
constexpr std::string_view kTooManyHosts = "too many Host headers";
constexpr std::string_view kMalformedHost = "malformed Host header";
constexpr std::string_view kInvalidHeaderName = "invalid header name";
constexpr std::string_view kInvalidHeaderValue = "invalid header value";
constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
// Heads up to this size keep the room reserved for their fields; beyond it
// the unused room is given back.
constexpr size_t kShrinkHeadersAbove = 8192;

ParseOutcome badRequest(std::string_view reason = {}) {
  ParseOutcome outcome;
  outcome.state = ParseOutcome::State::kError;
  outcome.status = 400;
  outcome.reason = reason;
  return outcome;
}

ParseOutcome completed() {
  ParseOutcome outcome;
  outcome.state = ParseOutcome::State::kComplete;
  return outcome;
}

ParseOutcome notImplemented() {
  ParseOutcome outcome;
  outcome.state = ParseOutcome::State::kError;
  outcome.status = 501;
  return outcome;
}

// The bytes that a Host header may hold: those of a host name, an IP literal
// with an optional zone and a port.
bool isValidHostHeader(std::string_view host) {
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "HTTP/D.D" with one digit each.
bool parseVersion(std::string_view protocol, int* major, int* minor) {
  if (protocol.size() != 8 || protocol.substr(0, 5) != "HTTP/" || protocol[6] != '.') return false;
  if (protocol[5] < '0' || protocol[5] > '9' || protocol[7] < '0' || protocol[7] > '9')
    return false;
  *major = protocol[5] - '0';
  *minor = protocol[7] - '0';
  return true;
}

// Splits the head (without its empty last line) into lines, one trailing CR
// removed from each.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool next(std::string_view* line) {
    if (text_.empty()) return false;
    size_t newline = text_.find('\n');
    *line = text_.substr(0, newline);
    text_ = newline == std::string_view::npos ? std::string_view() : text_.substr(newline + 1);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  }

 private:
  std::string_view text_;
};

// Reads the header block into `headers`, joining folded continuation lines to
// their field with one space.
ParseOutcome readHeaderFields(LineReader* lines, Headers* headers) {
  std::string_view name;
  std::string_view value;
  // The value of a field with continuation lines, which cannot be a view of
  // the head.
  std::string folded;
  bool isFolded = false;
  bool pending = false;
  auto addPending = [&] {
    if (!pending) return true;
    std::string_view whole = isFolded ? std::string_view(folded) : value;
    if (!isFieldValue(whole)) return false;
    headers->add(name, whole);
    pending = false;
    return true;
  };

  std::string_view line;
  while (lines->next(&line) && !line.empty()) {
    if (line.front() == ' ' || line.front() == '\t') {
      if (!pending) return badRequest();  // nothing to continue
      if (!isFolded) {
        folded.assign(value);
        isFolded = true;
      }
      std::string_view more = trim(line, kOptionalWhitespace);
      if (!more.empty() && !folded.empty()) folded += ' ';
      folded.append(more);
      continue;
    }
    if (!addPending()) return badRequest(kInvalidHeaderValue);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return badRequest();
    name = line.substr(0, colon);
    if (!isToken(name)) return badRequest(kInvalidHeaderName);
    value = trim(line.substr(colon + 1), kOptionalWhitespace);
    isFolded = false;
    pending = true;
  }
  if (!addPending()) return badRequest(kInvalidHeaderValue);
  return completed();
}

// The body framing of Content-Length and Transfer-Encoding.
ParseOutcome readBodyFraming(ParsedHead* head) {
  const Request& request = head->request;
  std::vector<std::string_view> codings = request.headers.values("Transfer-Encoding");
  std::vector<std::string_view> lengths = request.headers.values("Content-Length");
  bool atLeast11 = request.protoMajor > 1 || request.protoMinor >= 1;

  if (!codings.empty()) {
    if (!atLeast11) {
      // HTTP/1.0 has no transfer codings: the body's end is uncertain, so
      // nothing after it is read as a request.
      head->wantsClose = true;
    } else {
      if (codings.size() != 1 || !equalsIgnoringCase(codings[0], "chunked"))
        return notImplemented();
      head->body.kind = BodyFraming::Kind::kChunked;
      // A length beside the coding is ignored, but a peer that sends both
      // may disagree with us on where this request ends.
      if (!lengths.empty()) head->wantsClose = true;
      return completed();
    }
  }

  if (lengths.empty()) return completed();
  for (std::string_view other : lengths) {
    if (other != lengths[0]) return badRequest();
  }
  std::optional<std::uint64_t> length = parseContentLength(lengths[0]);
  if (!length) return badRequest();
  if (*length > 0) {
    head->body.kind = BodyFraming::Kind::kLength;
    head->body.length = *length;
  }
  return completed();
}

}  // namespace

ParseOutcome parseRequestHead(std::string_view bytes, ParsedHead* head) {
  HeadScanner scanner;
  size_t headLength = scanner.scan(bytes);
  if (headLength == HeadScanner::kNotFound) return ParseOutcome{};

  LineReader lines(bytes.substr(0, headLength));
  std::string_view requestLine;
  while (lines.next(&requestLine) && requestLine.empty()) {
  }

  ParsedHead parsed;
  Request& request = parsed.request;

  // Request line: method SP target SP protocol.
  size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return badRequest();
  size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return badRequest();
  std::string_view method = requestLine.substr(0, firstSpace);
  std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view protocol = requestLine.substr(secondSpace + 1);
  if (!isToken(method)) return badRequest();
  if (!parseVersion(protocol, &request.protoMajor, &request.protoMinor)) return badRequest();
  if (!parseRequestTarget(method, target, &request.url)) return badRequest();
  request.method.assign(method);
  request.target.assign(target);
  request.protocol.assign(protocol);

  // Names and values take at most the bytes of the head, and there are no
  // more fields than lines; a head of mostly empty values gives most of that
  // room back, so that it is held only in proportion to what it says.
  std::string_view headText = bytes.substr(0, headLength);
  request.headers.reserve(headLength,
                          static_cast<size_t>(std::count(headText.begin(), headText.end(), '\n')));
  if (ParseOutcome fields = readHeaderFields(&lines, &request.headers);
      fields.state == ParseOutcome::State::kError) {
    return fields;
  }
  if (headLength > kShrinkHeadersAbove) request.headers.shrinkToFit();

  // HTTP/2 is not spoken; its connection preface line alone is passed on.
  if (request.protoMajor != 1 && requestLine != "PRI * HTTP/2.0") {
    return badRequest(kUnsupportedVersion);
  }

  std::vector<std::string_view> hosts = request.headers.values("Host");
  if (request.protoMajor == 1 && request.protoMinor >= 1 && hosts.empty()) {
    return badRequest(kMissingHost);
  }
  if (hosts.size() > 1) return badRequest(kTooManyHosts);
  if (hosts.size() == 1 && !isValidHostHeader(hosts[0])) return badRequest(kMalformedHost);

  if (ParseOutcome framing = readBodyFraming(&parsed);
      framing.state == ParseOutcome::State::kError) {
    return framing;
  }

  bool hasClose = false;
  bool hasKeepAlive = false;
  for (std::string_view value : request.headers.values("Connection")) {
    hasClose = hasClose || headerHasToken(value, "close");
    hasKeepAlive = hasKeepAlive || headerHasToken(value, "keep-alive");
  }
  if (request.protoMajor == 1 && request.protoMinor == 0) {
    parsed.http10KeepAlive = hasKeepAlive && !hasClose && !parsed.wantsClose;
    if (!parsed.http10KeepAlive) parsed.wantsClose = true;
  } else if (hasClose) {
    parsed.wantsClose = true;
  }

  std::string_view expect = request.headers.get("Expect");
  if (!expect.empty()) {
    parsed.expect =
        headerHasToken(expect, "100-continue") ? Expectation::kContinue : Expectation::kUnsupported;
  }

  *head = std::move(parsed);
  return completed();
}

}  // namespace naj
