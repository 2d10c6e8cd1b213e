#include "http/connection_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/hex.h"
#include "base/log_escape.h"
#include "base/process_log.h"
#include "base/trim.h"
#include "http/content_length.h"
#include "http/http_date.h"
#include "http/sniff.h"
#include "http/socket_io.h"
#include "http/status_text.h"
#include "http/tokens.h"

namespace naj {

namespace {

// A header value as it may go on the wire: line breaks become spaces, so
// that no value can end the header block or start a field of its own.
void appendFieldValue(std::string& out, std::string_view value) {
  value = trim(value);
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' && value[i] != '\n') continue;
    out.append(value.substr(start, i - start)).append(1, ' ');
    start = i + 1;
  }
  out.append(value.substr(start));
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  appendFieldValue(out, value);
  out.append("\r\n");
}

// The Date of an answer sent now. Formatted once per second on each thread:
// answers within the same second share the text.
std::string_view currentHttpDate() {
  thread_local std::time_t formattedSecond = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formattedSecond) {
    std::string formatted = formatHttpDate(now);
    length = std::min(formatted.size(), sizeof text);
    std::memcpy(text, formatted.data(), length);
    formattedSecond = now;
  }
  return std::string_view(text, length);
}

// "<size in hex>\r\n" into `buffer`.
std::string_view chunkHeader(std::uint64_t size, char (&buffer)[24]) {
  char* end = buffer + sizeof buffer;
  char* at = end;
  *--at = '\n';
  *--at = '\r';
  do {
    *--at = kLowerHexDigits[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return std::string_view(at, static_cast<size_t>(end - at));
}

}  // namespace

ConnectionWriter::ConnectionWriter(ConnectionSocket& socket, const AnswerContext& context)
    : socket_(socket), context_(context) {}

Headers& ConnectionWriter::header() {
  if (status_ == 0) return header_;
  if (!lateHeader_) lateHeader_ = header_;
  return *lateHeader_;
}

bool ConnectionWriter::bodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

void ConnectionWriter::setStatus(int status) {
  if (status_ != 0) {
    logLine("http: superfluous status write of " + std::to_string(status) + "; status " +
            std::to_string(status_) + " already fixed");
    return;
  }
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid status code " + std::to_string(status));
  }
  status_ = status;
  if (std::optional<std::string_view> length = header_.find("Content-Length")) {
    if (std::optional<std::uint64_t> value = parseContentLength(*length)) {
      declaredLength_ = static_cast<std::int64_t>(*value);
    } else {
      logLine("http: invalid Content-Length of " + quotedForLog(*length));
      header_.remove("Content-Length");
    }
  }
}

std::string_view ConnectionWriter::sniffWindow(std::string_view more,
                                               char (&scratch)[kSniffLength]) const {
  if (buffered_ >= kSniffLength || more.empty()) return std::string_view(buffer_, buffered_);
  if (buffered_ == 0) return more.substr(0, kSniffLength);
  size_t extra = std::min(kSniffLength - buffered_, more.size());
  std::memcpy(scratch, buffer_, buffered_);
  std::memcpy(scratch + buffered_, more.data(), extra);
  return std::string_view(scratch, buffered_ + extra);
}

void ConnectionWriter::fixHead(std::string_view firstBytes, bool handlerDone) {
  headFixed_ = true;
  bool allowed = bodyAllowed();
  header_.remove("Transfer-Encoding");  // the framing is the server's to choose

  bool addLength = false;
  std::string_view sniffedType;
  if (!allowed) {
    header_.remove("Content-Length");
    declaredLength_ = -1;
    if (status_ == 304) header_.remove("Content-Type");
  } else {
    if (declaredLength_ < 0 && handlerDone && (!context_.isHead || !firstBytes.empty())) {
      // The whole body is buffered. A HEAD handler that wrote nothing may have
      // skipped the body on purpose, so its length is not claimed to be 0.
      declaredLength_ = static_cast<std::int64_t>(firstBytes.size());
      addLength = true;
    }
    if (!firstBytes.empty() && !header_.has("Content-Type") &&
        header_.get("Content-Encoding").empty()) {
      sniffedType = detectContentType(firstBytes.substr(0, kSniffLength));
    }
  }

  bool lengthKnown = declaredLength_ >= 0 || context_.isHead || !allowed;
  if (headerHasToken(header_.get("Connection"), "close")) context_.closeAfter = true;
  bool addKeepAlive = false;
  if (!context_.atLeast11) {
    if (context_.http10KeepAlive && lengthKnown && !context_.closeAfter) {
      addKeepAlive = !header_.has("Connection");
    } else {
      context_.closeAfter = true;
    }
  }
  if (allowed && !context_.isHead && declaredLength_ < 0) {
    if (context_.atLeast11) {
      chunking_ = true;
    } else {
      context_.closeAfter = true;  // the body ends where the connection does
    }
  }
  bool addClose = false;
  if (context_.closeAfter && !headerHasToken(header_.get("Connection"), "close")) {
    header_.remove("Connection");
    addClose = context_.atLeast11;
  }

  head_.clear();
  head_.reserve(256);
  head_.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ");
  std::string_view text = statusText(status_);
  if (text.empty()) {
    head_.append("status code ").append(std::to_string(status_));
  } else {
    head_.append(text);
  }
  head_.append("\r\n");
  for (const auto& [name, value] : header_.fields()) {
    if (isToken(name)) appendField(head_, name, value);
  }
  if (!sniffedType.empty()) appendField(head_, "Content-Type", sniffedType);
  if (addClose) appendField(head_, "Connection", "close");
  if (addKeepAlive) appendField(head_, "Connection", "keep-alive");
  if (chunking_) appendField(head_, "Transfer-Encoding", "chunked");
  if (!header_.has("Date")) appendField(head_, "Date", currentHttpDate());
  if (addLength) appendField(head_, "Content-Length", std::to_string(declaredLength_));
  head_.append("\r\n");
}

bool ConnectionWriter::transmit(std::string_view more, bool last, std::string_view rawTail,
                                bool moreFollows) {
  if (failed_) return false;
  std::string_view pieces[8];
  size_t count = 0;
  if (!headSent_) pieces[count++] = head_;
  char sizeBuffer[24];
  if (!context_.isHead && bodyAllowed()) {
    std::string_view buffered(buffer_, buffered_);
    size_t bodySize = buffered.size() + more.size();
    bool framed = chunking_ && bodySize > 0;
    if (framed) pieces[count++] = chunkHeader(bodySize, sizeBuffer);
    pieces[count++] = buffered;
    pieces[count++] = more;
    if (framed) pieces[count++] = "\r\n";
    if (last && chunking_) pieces[count++] = "0\r\n\r\n";
  }
  pieces[count++] = rawTail;
  headSent_ = true;
  sendOrQueue(pieces, count, moreFollows);
  // The buffer is free only now: the queue holds what the socket left of it.
  buffered_ = 0;
  return !failed_;
}

void ConnectionWriter::sendOrQueue(const std::string_view* pieces, size_t count, bool moreFollows) {
  if (failed_) return;
  bool behindQueue = !queued_.empty();
  size_t sent = 0;
  if (!behindQueue) {
    if (Error error = sendAvailable(socket_.fd(), pieces, count, moreFollows, &sent)) {
      failed_ = true;
      return;
    }
    socket_.spend(sent);
  }
  for (size_t i = 0; i < count; ++i) {
    size_t skip = std::min(sent, pieces[i].size());
    sent -= skip;
    queued_.append(pieces[i].substr(skip));
  }
  if (behindQueue) sendQueued();
}

void ConnectionWriter::sendQueued() {
  while (!failed_ && queuedSent_ < queued_.size()) {
    std::string_view rest = std::string_view(queued_).substr(queuedSent_);
    size_t sent = 0;
    if (Error error = sendAvailable(socket_.fd(), &rest, 1, false, &sent)) {
      failed_ = true;
      break;
    }
    if (sent == 0) return;  // full: the next wait resumes it
    socket_.spend(sent);
    queuedSent_ += sent;
  }
  queued_.clear();
  queuedSent_ = 0;
}

Task<> ConnectionWriter::drain() {
  while (!failed_ && !queued_.empty()) {
    sendQueued();
    if (failed_ || queued_.empty()) break;
    co_await socket_.writable();
  }
  if (failed_) {
    queued_.clear();
    queuedSent_ = 0;
  }
}

size_t ConnectionWriter::write(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  if (bytes.empty() || failed_ || !bodyAllowed()) return 0;
  if (declaredLength_ >= 0 &&
      written_ + bytes.size() > static_cast<std::uint64_t>(declaredLength_)) {
    return 0;  // beyond the length that the handler announced
  }
  written_ += bytes.size();
  if (buffered_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return bytes.size();
  }
  if (!headFixed_) {
    char scratch[kSniffLength];
    fixHead(sniffWindow(bytes, scratch), false);
  }
  return transmit(bytes, false) ? bytes.size() : 0;
}

void ConnectionWriter::flush() {
  if (status_ == 0) setStatus(200);
  if (failed_) return;
  if (!headFixed_) fixHead(std::string_view(buffer_, buffered_), false);
  transmit({}, false);
}

Task<std::uint64_t> ConnectionWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) setStatus(200);
  if (failed_ || !bodyAllowed() || length == 0) co_return 0;
  if (declaredLength_ >= 0 && written_ + length > static_cast<std::uint64_t>(declaredLength_)) {
    co_return 0;
  }
  if (!headFixed_) {
    std::string_view window(buffer_, buffered_);
    char scratch[kSniffLength];
    if (buffered_ < kSniffLength && !header_.has("Content-Type")) {
      // Sniffing needs the start of the file; it is read here and sent from
      // the file all the same.
      std::memcpy(scratch, buffer_, buffered_);
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(kSniffLength - buffered_, length));
      ssize_t got = ::pread(fd, scratch + buffered_, want, static_cast<off_t>(offset));
      window = std::string_view(scratch, buffered_ + (got > 0 ? static_cast<size_t>(got) : 0));
    }
    fixHead(window, false);
  }
  written_ += length;
  if (context_.isHead) co_return length;

  char sizeBuffer[24];
  std::string_view fileChunkHeader =
      chunking_ ? chunkHeader(length, sizeBuffer) : std::string_view();
  if (!transmit({}, false, fileChunkHeader, true)) co_return 0;
  std::uint64_t sent = co_await transferFile(fd, offset, length);
  if (sent < length) {
    failed_ = true;  // the answer cannot be completed
    co_return sent;
  }
  if (chunking_) {
    std::string_view end = "\r\n";
    sendOrQueue(&end, 1, false);
  }
  co_return sent;
}

Task<std::uint64_t> ConnectionWriter::transferFile(int fd, std::uint64_t offset,
                                                   std::uint64_t length) {
  if (!queued_.empty()) co_await drain();
  std::uint64_t sent = 0;
  while (!failed_ && sent < length) {
    // What the connection sent before, in this answer or an earlier one on
    // it, counts too: the share is the connection's, not the call's.
    if (socket_.shareUsed()) co_await socket_.nextTurn();
    std::uint64_t step = std::min(length - sent, socket_.turnLeft());
    std::uint64_t moved = 0;
    if (Error error = sendFileAvailable(socket_.fd(), fd, offset + sent, step, &moved)) {
      failed_ = true;
      break;
    }
    socket_.spend(moved);
    sent += moved;
    if (moved < step) co_await socket_.writable();
  }
  co_return sent;
}

Task<size_t> ConnectionWriter::writeBulk(std::string_view bytes) {
  size_t accepted = write(bytes);
  if (accepted > 0) flush();
  // A client that reads as fast as the loop sends never fills the socket:
  // the share alone makes the copied parts of a long answer take turns.
  if (!queued_.empty()) co_await drain();
  if (!failed_ && socket_.shareUsed()) co_await socket_.nextTurn();
  co_return failed_ ? 0 : accepted;
}

Task<> ConnectionWriter::finish() {
  if (status_ == 0) setStatus(200);
  if (!failed_) {
    if (!headFixed_) fixHead(std::string_view(buffer_, buffered_), true);
    transmit({}, true);
    if (!context_.isHead && bodyAllowed() && declaredLength_ >= 0 &&
        written_ != static_cast<std::uint64_t>(declaredLength_)) {
      // Fewer bytes than announced: the client would take the next answer for
      // the rest of this one.
      context_.closeAfter = true;
    }
  }
  if (!queued_.empty()) co_await drain();
  // Pipelined requests would otherwise be answered one after another in the
  // same turn.
  if (!failed_ && socket_.shareUsed()) co_await socket_.nextTurn();
}

}  // namespace naj
