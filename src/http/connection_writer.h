#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_framing.h"
#include "http/answer_writer.h"
#include "http/connection_socket.h"
#include "http/headers.h"
#include "runtime/task.h"

namespace naj {

// What the answer framing needs to know of the request being answered.
struct AnswerContext {
  bool isHead = false;           // HEAD: no body bytes go out
  bool atLeast11 = true;         // chunked coding and "Connection: close" are available
  bool http10KeepAlive = false;  // an HTTP/1.0 client asked to keep the connection
  bool closeAfter = false;       // the connection closes after this answer whatever happens
};

// The answer writer of one request on a connection: frames the answer for
// HTTP/1.1 (status line, header block, body) and writes it to the socket.
//
// The body is held in a buffer of kAnswerBufferSize bytes until it
// overflows, the handler flushes, or the answer is finished. At that point
// the head is fixed: decideFraming (answer_framing.h, which states the
// rules) decides the framing from the status, the request, the handler's
// fields and what is buffered, and writeAnswerHead writes the head. Date
// and, for a non-empty body without one, Content-Type (by sniffing) are
// added.
//
// Nothing it does blocks: bytes the socket does not take at once are queued
// and sent at the answer's next wait (sendFile, writeBulk, finish), which
// waits for the socket to be writable. Every byte it sends counts against
// the connection's share of the loop's turn (ConnectionSocket::kTurnShare):
// sendFile sends no more than what is left of it before it gives the loop
// back, and writeBulk and finish give it back once it is used, so that a
// multipart answer of many parts takes its turns like one large file.
//
// Used by the connection's coroutine only.
class ConnectionWriter final : public AnswerWriter {
 public:
  ConnectionWriter(ConnectionSocket& socket, const AnswerContext& context);

  // Changes made after the status is fixed go to a copy that is never sent.
  Headers& header() override;
  void setStatus(int status) override;
  size_t write(std::string_view bytes) override;
  void flush() override;
  Task<std::uint64_t> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  Task<size_t> writeBulk(std::string_view bytes) override;

  // Completes the answer once the handler has returned: fixes status 200 if
  // none was set, sends what is buffered, ends the body and waits until the
  // client has taken it all (or the connection failed).
  Task<> finish();
  // Makes the connection close after this answer (with "Connection: close"
  // if the header block has not been sent yet).
  void closeAfterAnswer() { context_.closeAfter = true; }
  // After finish(): whether the connection can carry another request.
  bool keepsConnection() const { return !failed_ && !context_.closeAfter; }

 private:
  // Fixes status 200 if the handler has set none: the first body byte, a
  // flush or the answer's end do.
  void fixStatus();
  // Decides the framing and builds the header block into head_, once.
  // `firstBytes` are the first body bytes, for sniffing; `handlerDone` when
  // what is buffered is the whole body.
  void fixHead(std::string_view firstBytes, bool handlerDone);
  bool chunking() const { return framing_ && framing_->body == AnswerFraming::Body::kChunked; }
  // The first body bytes: what is buffered, followed by the start of `more`.
  std::string_view sniffWindow(std::string_view more, char (&scratch)[512]) const;
  // Sends the unsent header block, the buffered body followed by `more` (as
  // one chunk when chunking), the last chunk if `last`, and then `rawTail` as
  // it is; what the socket does not take now is queued. `moreFollows` when
  // the caller sends further data at once.
  bool transmit(std::string_view more, bool last, std::string_view rawTail = {},
                bool moreFollows = false);
  // Sends pieces after what is queued, queueing what the socket leaves.
  void sendOrQueue(const std::string_view* pieces, size_t count, bool moreFollows);
  // Sends what is queued as far as the socket takes it now.
  void sendQueued();
  // Waits until the queue is empty or the connection has failed. Callers
  // skip it when nothing is queued, which saves a coroutine frame on the
  // answers the socket took at once.
  Task<> drain();
  // Sends `length` bytes of `fd` from `offset` after the queue.
  Task<std::uint64_t> transferFile(int fd, std::uint64_t offset, std::uint64_t length);

  ConnectionSocket& socket_;
  AnswerContext context_;
  Headers header_;
  std::optional<Headers> lateHeader_;
  int status_ = 0;  // 0 until fixed
  // The Content-Length of the answer: the handler's once the status is
  // fixed, the framing's once the head is.
  std::optional<std::uint64_t> declaredLength_;
  std::optional<AnswerFraming> framing_;  // once the head is fixed (in head_ until sent)
  bool headSent_ = false;
  bool failed_ = false;        // the connection failed; the answer is abandoned
  std::uint64_t written_ = 0;  // body bytes accepted
  std::string head_;
  std::string queued_;     // accepted bytes the socket has not taken yet
  size_t queuedSent_ = 0;  // of queued_, the bytes already sent
  size_t buffered_ = 0;
  char buffer_[kAnswerBufferSize];
};

}  // namespace naj
