#pragma once

#include <atomic>
#include <string>

#include "http/handler.h"
#include "http/input_buffer.h"
#include "http/request_parser.h"

namespace naj {

// The largest request head (request line and header block) a connection
// accepts: 1 MiB plus 4 KiB of read slack.
inline constexpr size_t kMaxRequestHeadBytes = (1u << 20) + 4096;

// One accepted connection, between the threads that serve it in turn. While
// it waits for the first byte of a request, or for the rest of a head it has
// begun, it is only this record (with the bytes of that partial head) and no
// thread. Requests are read, handled and answered one at a time, in order;
// there is no time limit of any kind.
class ClientConnection {
 public:
  ClientConnection(int fd, std::string remoteAddr);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int fd() const { return fd_; }
  // Gives up the socket without closing it (its owner is then the caller).
  void releaseDescriptor() { fd_ = -1; }

  enum class Next {
    kWait,    // the socket has nothing more for now: wait until it is readable
    kClosed,  // the connection has ended and its socket is closed
  };

  // The socket is expected to carry the server's connection options (see
  // setConnectionOptions), inherited from the listening socket.
  //
  // Serves what the socket holds now: reads without waiting, and answers
  // every complete request on the calling thread (the handler and the writes
  // of its answer may wait). Returns kWait when the next byte of a request
  // has not arrived yet, or may not have (after an answer, when nothing
  // more is buffered): the caller waits for the socket to be readable,
  // which it may be at once. When the client closes, an I/O error occurs or an
  // answer ends the connection, closes the socket (with lingering after an
  // answer the client must be able to read) and returns kClosed. An exception
  // that escapes the handler is logged ("http: panic serving ...") and closes
  // the connection without a further answer. The calling thread must block
  // SIGPIPE.
  Next serveReady(const Handler& handler);

  // Hands the record from the thread that stops serving it to the next one,
  // for the memory model's sake (the wake-up between them is a system call):
  // the first calls released() as the last touch before giving the record
  // away, the next calls acquired() before its first touch.
  void released() { handoffs_.fetch_add(1, std::memory_order_release); }
  void acquired() { (void)handoffs_.load(std::memory_order_acquire); }

  // Links of the list of live connections that the server keeps (its own to
  // guard).
  ClientConnection* previous = nullptr;
  ClientConnection* next = nullptr;
  bool inWaitSet = false;  // has waited in the server's epoll set before

 private:
  enum class Outcome { kWait, kClose, kCloseLingering };
  Outcome serveRequests(const Handler& handler);

  int fd_;
  std::string remoteAddr_;
  InputBuffer input_;
  HeadScanner scanner_;  // of the head being received, kept across waits
  std::atomic<unsigned> handoffs_{0};
};

}  // namespace naj
