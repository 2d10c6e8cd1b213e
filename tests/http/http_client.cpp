/*
 * Gives the HTTP tests a real server on a loopback port and a blocking client that talks to it
 * over a raw socket. Received bytes collect in one buffer that the reading calls share: an answer
 * is cut off its front, and whatever follows stays for the next read, so several answers on one
 * connection are read in order. Setup failures throw, while a failed read shows as an empty result
 * or a shorter text.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "http/server.h"
#include "http/socket_io.h"

namespace {

using namespace naj;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::to_string(errno));
}

}  // namespace

// Binding with port 0 lets the kernel pick a free port, which getsockname then reports, so tests
// running side by side don't collide.
TestServer::TestServer(Handler handler, int loops) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  setConnectionOptions(listenFd_);
  check(::listen(listenFd_, 4096) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "name");
  port_ = ntohs(address.sin_port);
  Error started = Server::start(listenFd_, std::move(handler), &server_, loops);
  if (started) throw std::runtime_error(started.message());
}

TestServer::~TestServer() {
  server_.reset();  // closes every connection
  ::close(listenFd_);
}

HttpClient::HttpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd_ >= 0, "socket");
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  check(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
}

HttpClient::~HttpClient() { ::close(fd_); }

// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process.
void HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server closed early; the reads tell
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// False covers an orderly close, an error and the receive timeout alike; callers can't tell them
// apart.
bool HttpClient::fill() {
  char chunk[65536];
  ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<Answer> HttpClient::readAnswer(bool headRequest) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  Answer answer;
  // Keeps the last header line's CRLF so that each search below finds an end. For "HTTP/1.1 200
  // OK\r\nA: b\r\n" lineEnd is 15, the field starts at 17, and the next start, 23, equals the size
  // and ends the loop.
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  answer.statusLine = head.substr(0, lineEnd);
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string line = head.substr(at, next - at);
    size_t colon = line.find(": ");
    answer.headers.add(line.substr(0, colon),
                       colon == std::string::npos ? "" : line.substr(colon + 2));
    at = next + 2;
  }
  // The status code follows the nine characters of "HTTP/1.1 ".
  int status = std::atoi(answer.statusLine.c_str() + 9);
  bool noBody = headRequest || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (noBody) return answer;
  if (answer.headers.get("Transfer-Encoding") == "chunked") {
    while (true) {
      size_t sizeEnd;
      while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      // Waits for the size line, the data and the CRLF after it: "5\r\nhello\r\n" needs 1 + 2 + 5
      // + 2 = 10 bytes.
      while (buffer_.size() < sizeEnd + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      if (buffer_.compare(sizeEnd + 2 + size, 2, "\r\n") != 0) return std::nullopt;
      answer.body.append(buffer_, sizeEnd + 2, size);
      buffer_.erase(0, sizeEnd + 2 + size + 2);
      if (size == 0) return answer;  // no trailers are sent
    }
  }
  if (std::optional<std::string_view> length = answer.headers.find("Content-Length")) {
    size_t size = std::strtoul(std::string(*length).c_str(), nullptr, 10);
    while (buffer_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return answer;
  }
  while (fill()) {
  }
  // A moved-from string has an unspecified value, so it is cleared before any further use.
  answer.body = std::move(buffer_);
  buffer_.clear();
  return answer;
}

std::string HttpClient::readToClose() {
  while (fill()) {
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

// Readable can mean data or the end, so one byte is peeked at without consuming it. Unread data
// gives false, even if a close follows it.
bool HttpClient::closedWithin(int milliseconds) {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, milliseconds) <= 0) return false;
  char byte;
  ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}
