#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/headers.h"
#include "http/server.h"

// Runs a Server with a handler on 127.0.0.1 and an ephemeral port, with
// `loops` event loops, for as long as the object lives.
class TestServer {
 public:
  explicit TestServer(naj::Handler handler, int loops = 2);
  ~TestServer();
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::unique_ptr<naj::Server> server_;
};

// One answer as a client reads it.
struct Answer {
  std::string statusLine;
  naj::Headers headers;
  std::string body;  // decoded when chunked
};

// A blocking test client for one connection. Every read gives up after five
// seconds, so that a fault makes a test fail rather than hang.
class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  int fd() const { return fd_; }

  void send(std::string_view bytes);
  // Reads the next answer, framed as its headers say (a HEAD answer has no
  // body; without a length or chunked coding the body runs to the close).
  // Nothing when the connection ends or breaks first.
  std::optional<Answer> readAnswer(bool headRequest = false);
  // Everything up to the peer's close.
  std::string readToClose();
  // Whether the peer closes the connection (EOF or reset) within the time.
  bool closedWithin(int milliseconds);

 private:
  bool fill();  // reads more into buffer_; false at the end
  int fd_ = -1;
  std::string buffer_;
};
