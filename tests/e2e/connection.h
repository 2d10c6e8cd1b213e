#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "fixed_values.h"

namespace e2e {

// Socket options of a new connection.
struct ConnectOptions {
  // SO_RCVBUF, set before connecting, when above 0: the window the service
  // sees stays that small, so an answer that is not read stalls its sender
  // once a few KiB are on their way.
  int receiveBuffer = 0;
  // SO_RCVBUFFORCE (root), set before connecting, when above 0: a window
  // beyond the system's maximum, so that the service can send an answer of
  // that size at once without ever finding the socket full.
  int forcedReceiveBuffer = 0;
  // TCP_NODELAY: every send() leaves at once as a segment of its own.
  bool noDelay = false;
};

// A plain TCP connection to the service.
class Connection {
 public:
  Connection();  // connects to 127.0.0.1:50502
  explicit Connection(int port);
  explicit Connection(const ConnectOptions& options, int port = kPort);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes exactly as given.
  void send(std::string_view bytes);
  // Everything the service sends until it closes the connection.
  std::string readUntilClose(Duration timeout = 10s);
  // Reads one whole answer; fails the test and returns nullopt on timeout.
  std::optional<Answer> readAnswer(bool head = false, Duration timeout = 10s);
  // Reads the status line and headers of the next answer and leaves its body
  // unread; fails the test and returns nullopt on timeout or close.
  std::optional<Answer> readHead(Duration timeout = 10s);
  // Reads exactly `count` more bytes (a body after readHead()) and hands them
  // to `sink` piece by piece with each piece's offset from the first byte,
  // keeping none, so that a body of any size can be checked. Fails the test
  // and returns false when the connection closes first or nothing arrives
  // for `stall`.
  bool readBytes(std::uint64_t count,
                 const std::function<void(std::uint64_t offset, std::string_view piece)>& sink,
                 Duration stall = 10s);
  // True when the service closes the connection within the timeout, with
  // nothing more to read.
  bool closedByPeer(Duration timeout = 2s);
  // True when nothing arrives and the connection stays open for `wait`.
  bool staysOpenAndQuiet(Duration wait);
  // Half-closes: the service sees the end of the request stream.
  void shutdownWrite();
  // Closes at once with a reset (SO_LINGER 0), as a client that aborts does;
  // the service's next write to the connection fails.
  void reset();

 private:
  bool fill(Duration timeout);  // reads more into buffer_; false on timeout or close
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with Host and `extraHeaders` (each ending in CR LF).
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "", std::string_view protocol = "HTTP/1.1");
// Sends the request on a new connection and reads one answer.
Answer roundTrip(std::string_view request, bool head = false);
// A GET (or `method`) request for `target` on a new connection, asking the
// service to close afterwards.
Answer fetch(std::string_view target, std::string_view method = "GET",
             std::string_view extraHeaders = "");

}  // namespace e2e
