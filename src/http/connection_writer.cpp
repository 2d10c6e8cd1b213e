/*
 * Turns a handler's calls into the bytes of one HTTP answer. Body bytes collect in buffer_ until
 * an overflow, a flush, a file or the end of the answer makes fixHead build the header block, so
 * the status is settled first, then the head, then the body. transmit joins head, chunk framing
 * and body into one send, and whatever the socket leaves is copied to queued_, behind which later
 * bytes must line up. The coroutines drain that queue and wait for the socket. failed_ is never
 * reset: once it is set, nothing more is sent.
 */
#include "http/connection_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/hex.h"
#include "base/log_escape.h"
#include "base/process_log.h"
#include "http/answer_head.h"
#include "http/content_length.h"
#include "http/http_date.h"
#include "http/sniff.h"
#include "http/socket_io.h"
#include "http/tokens.h"

namespace naj {

namespace {

// The Date of an answer sent now. Formatted once per second on each thread:
// answers within the same second share the text.
std::string_view currentHttpDate() {
  // The returned view points into this thread's buffer, which a call in a later second overwrites,
  // so it must be used up at once; fixHead passes it straight to writeAnswerHead.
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
  // Digits are produced from the lowest up, so the text is built backwards from the buffer's end:
  // 300 is 0x12c and gives "12c\r\n". Sixteen digits and the line end take 18 of the 24 bytes. The
  // view points into the caller's buffer.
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
  // header_ must stay as it was when the status was fixed, because fixHead may read it much later.
  // The copy is made once, so later calls see earlier late changes.
  if (!lateHeader_) lateHeader_ = header_;
  return *lateHeader_;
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
  // The length is read here, before the head exists, so that write() and sendFile() can hold the
  // handler to it from the first byte. An invalid value is dropped and the answer goes on as if
  // none had been set.
  if (std::optional<std::string_view> length = header_.find("Content-Length")) {
    declaredLength_ = parseContentLength(*length);
    if (!declaredLength_) {
      // Logged before the removal, which invalidates the view in `length`.
      logLine("http: invalid Content-Length of " + quotedForLog(*length));
      header_.remove("Content-Length");
    }
  }
}

std::string_view ConnectionWriter::sniffWindow(std::string_view more,
                                               char (&scratch)[kSniffLength]) const {
  // Bytes are copied to `scratch` only when the window spans both sources: with 100 buffered and
  // 1000 in `more`, 412 are appended to make 512. Otherwise the view points into buffer_ or `more`
  // directly.
  if (buffered_ >= kSniffLength || more.empty()) return std::string_view(buffer_, buffered_);
  if (buffered_ == 0) return more.substr(0, kSniffLength);
  size_t extra = std::min(kSniffLength - buffered_, more.size());
  std::memcpy(scratch, buffer_, buffered_);
  std::memcpy(scratch + buffered_, more.data(), extra);
  return std::string_view(scratch, buffered_ + extra);
}

void ConnectionWriter::fixStatus() {
  if (status_ == 0) setStatus(200);
}

void ConnectionWriter::fixHead(std::string_view firstBytes, bool handlerDone) {
  // The Connection facts are taken before the removals below, which may delete that field.
  AnswerFacts facts;
  facts.status = status_;
  facts.isHead = context_.isHead;
  facts.atLeast11 = context_.atLeast11;
  facts.http10KeepAlive = context_.http10KeepAlive;
  facts.closeAfter = context_.closeAfter;
  facts.declaredLength = declaredLength_;
  facts.handlerConnection = header_.has("Connection");
  facts.handlerAsksClose = headerHasToken(header_.get("Connection"), "close");
  facts.buffered = buffered_;
  facts.handlerDone = handlerDone;
  const AnswerFraming& framing = framing_.emplace(decideFraming(facts));

  header_.remove("Transfer-Encoding");
  if (framing.dropHandlerLength) header_.remove("Content-Length");
  if (framing.dropContentType) header_.remove("Content-Type");
  if (framing.connection == AnswerFraming::Connection::kClose ||
      framing.connection == AnswerFraming::Connection::kOmitted) {
    header_.remove("Connection");
  }
  // From here on the framing's length is the limit that write() and sendFile() check, and its
  // closing decision is what keepsConnection() reports.
  declaredLength_ = framing.length;
  context_.closeAfter = framing.closeAfter;

  std::string_view sniffedType;
  // Content with a Content-Encoding is not sniffed: its first bytes show the encoding, not the
  // type of what is inside.
  if (statusAllowsBody(status_) && !firstBytes.empty() && !header_.has("Content-Type") &&
      header_.get("Content-Encoding").empty()) {
    sniffedType = detectContentType(firstBytes.substr(0, kSniffLength));
  }
  head_.clear();
  head_.reserve(256);
  writeAnswerHead(status_, header_, framing, sniffedType, currentHttpDate(), &head_);
}

// Needs the head to be fixed, since it reads framing_. When the framing has no body, as for HEAD,
// the buffered bytes are simply dropped at the end.
bool ConnectionWriter::transmit(std::string_view more, bool last, std::string_view rawTail,
                                bool moreFollows) {
  if (failed_) return false;
  std::string_view pieces[8];
  size_t count = 0;
  if (!headSent_) pieces[count++] = head_;
  char sizeBuffer[24];
  if (framing_->body != AnswerFraming::Body::kNone) {
    std::string_view buffered(buffer_, buffered_);
    size_t bodySize = buffered.size() + more.size();
    // A chunk of size 0 would end the body, so a flush with nothing buffered writes no chunk. Five
    // buffered bytes and three in `more` go out as one chunk headed "8\r\n".
    bool framed = chunking() && bodySize > 0;
    if (framed) pieces[count++] = chunkHeader(bodySize, sizeBuffer);
    pieces[count++] = buffered;
    pieces[count++] = more;
    if (framed) pieces[count++] = "\r\n";
    if (last && chunking()) pieces[count++] = "0\r\n\r\n";
  }
  pieces[count++] = rawTail;
  // Set even if the head is only queued below: it has been handed over and must not be added
  // again.
  headSent_ = true;
  sendOrQueue(pieces, count, moreFollows);
  // The buffer is free only now: the queue holds what the socket left of it.
  buffered_ = 0;
  return !failed_;
}

void ConnectionWriter::sendOrQueue(const std::string_view* pieces, size_t count, bool moreFollows) {
  if (failed_) return;
  // Sending directly while older bytes wait would put the pieces out of order, so they join the
  // queue first and are then sent from it.
  bool behindQueue = !queued_.empty();
  size_t sent = 0;
  if (!behindQueue) {
    if (Error error = sendAvailable(socket_.fd(), pieces, count, moreFollows, &sent)) {
      failed_ = true;
      return;
    }
    socket_.spend(sent);
  }
  // Spreads the sent count over the pieces and keeps the rest. With pieces of 200, 5 and 100 bytes
  // and 203 sent, the skips are 200, 3 and 0, and 102 bytes are queued.
  for (size_t i = 0; i < count; ++i) {
    size_t skip = std::min(sent, pieces[i].size());
    sent -= skip;
    queued_.append(pieces[i].substr(skip));
  }
  if (behindQueue) sendQueued();
}

void ConnectionWriter::sendQueued() {
  // Sent bytes stay in queued_ and are only passed over by queuedSent_, so the rest need not be
  // moved after each partial send. The text is cleared when all of it is out or the connection
  // failed; a non-empty queue therefore means unsent bytes.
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
    // Sending comes before waiting: the socket is watched edge-triggered, so a wait is right only
    // after it has refused bytes.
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
  fixStatus();
  if (bytes.empty() || failed_ || !statusAllowsBody(status_)) return 0;
  // Bytes that would pass the length are refused whole, not cut: with 10 announced and 8 written,
  // a write of 3 returns 0.
  if (declaredLength_ && written_ + bytes.size() > *declaredLength_) {
    return 0;  // beyond the length that the handler announced
  }
  written_ += bytes.size();
  if (buffered_ + bytes.size() <= kAnswerBufferSize) {
    std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return bytes.size();
  }
  // On overflow the new bytes go out directly after the buffered ones, without being copied into
  // the buffer first.
  if (!framing_) {
    char scratch[kSniffLength];
    fixHead(sniffWindow(bytes, scratch), false);
  }
  return transmit(bytes, false) ? bytes.size() : 0;
}

void ConnectionWriter::flush() {
  fixStatus();
  if (failed_) return;
  if (!framing_) fixHead(std::string_view(buffer_, buffered_), false);
  transmit({}, false);
}

Task<std::uint64_t> ConnectionWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  fixStatus();
  if (failed_ || !statusAllowsBody(status_) || length == 0) co_return 0;
  if (declaredLength_ && written_ + length > *declaredLength_) co_return 0;
  if (!framing_) {
    std::string_view window(buffer_, buffered_);
    char scratch[kSniffLength];
    if (buffered_ < kSniffLength && !header_.has("Content-Type")) {
      // Sniffing needs the start of the file; it is read here and sent from
      // the file all the same.
      std::memcpy(scratch, buffer_, buffered_);
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(kSniffLength - buffered_, length));
      // pread leaves the descriptor's own position alone. If it fails, only the buffered bytes are
      // sniffed.
      ssize_t got = ::pread(fd, scratch + buffered_, want, static_cast<off_t>(offset));
      window = std::string_view(scratch, buffered_ + (got > 0 ? static_cast<size_t>(got) : 0));
    }
    fixHead(window, false);
  }
  written_ += length;
  // The length counts as accepted, but the file is not sent; the head goes out with a later flush
  // or finish().
  if (context_.isHead) co_return length;

  char sizeBuffer[24];
  // The whole file becomes one chunk: 1000000 bytes are announced as "f4240\r\n", sent after the
  // buffer's own chunk, and the closing line end follows the transfer. The size is promised in
  // advance, so a short transfer leaves no way to go on.
  std::string_view fileChunkHeader =
      chunking() ? chunkHeader(length, sizeBuffer) : std::string_view();
  if (!transmit({}, false, fileChunkHeader, true)) co_return 0;
  std::uint64_t sent = co_await transferFile(fd, offset, length);
  if (sent < length) {
    failed_ = true;  // the answer cannot be completed
    co_return sent;
  }
  if (chunking()) {
    std::string_view end = "\r\n";
    sendOrQueue(&end, 1, false);
  }
  co_return sent;
}

Task<std::uint64_t> ConnectionWriter::transferFile(int fd, std::uint64_t offset,
                                                   std::uint64_t length) {
  // The head and earlier body bytes must leave before the file's, which bypass the queue.
  if (!queued_.empty()) co_await drain();
  std::uint64_t sent = 0;
  while (!failed_ && sent < length) {
    // What the connection sent before, in this answer or an earlier one on
    // it, counts too: the share is the connection's, not the call's.
    if (socket_.shareUsed()) co_await socket_.nextTurn();
    // With 100 KiB of the share spent and a socket that takes everything, a 1 MiB file goes in
    // steps of 412, 512 and 100 KiB, with a turn given up between them.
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
  // write() may only have buffered the bytes; flushing sends or queues them now, so the caller's
  // memory is not needed during the waits below.
  if (accepted > 0) flush();
  // A client that reads as fast as the loop sends never fills the socket:
  // the share alone makes the copied parts of a long answer take turns.
  if (!queued_.empty()) co_await drain();
  if (!failed_ && socket_.shareUsed()) co_await socket_.nextTurn();
  co_return failed_ ? 0 : accepted;
}

Task<> ConnectionWriter::finish() {
  fixStatus();
  if (!failed_) {
    // With the handler done, the buffer holds the whole body, which lets the framing be decided
    // from its final size.
    if (!framing_) fixHead(std::string_view(buffer_, buffered_), true);
    transmit({}, true);
    if (framing_->body == AnswerFraming::Body::kLength && written_ != *framing_->length) {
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
