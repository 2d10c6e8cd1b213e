#pragma once

// A fake PostgreSQL server for tests that watch what a client does on the
// wire: it listens on the socket file of port 5432 in a folder of its own
// (a host that names a directory: no TLS), takes one connection on a thread
// of its own and plays the part of the server that the test gives it, with
// the protocol's framing below. Every read gives up after kSafetyStop, which
// only a fault reaches.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/file_descriptor.h"
#include "temp_dir.h"
#include "test_sockets.h"

class FakePostgres {
 public:
  static constexpr std::uint32_t kProtocol30 = 196608;  // 3.0
  static constexpr std::chrono::seconds kSafetyStop{10};

  // Serves the first connection with `serve(descriptor)`, on a thread of its
  // own; the descriptor closes when `serve` returns.
  explicit FakePostgres(std::function<void(int)> serve)
      : listener_(unixListener(dir_.path(".s.PGSQL.5432"))), serve_(std::move(serve)) {
    thread_ = std::thread([this] { accept(); });
  }
  ~FakePostgres() { finish(); }
  FakePostgres(const FakePostgres&) = delete;
  FakePostgres& operator=(const FakePostgres&) = delete;

  // The host to connect to.
  const std::string& socketDir() const { return dir_.path(); }

  // Waits for the server's end.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  // What a client's start-up message says.
  struct StartupMessage {
    std::uint32_t protocol = 0;
    std::map<std::string, std::string> parameters;
  };
  // The start-up message; nothing when no whole message came.
  static std::optional<StartupMessage> readStartupMessage(int fd) {
    std::uint32_t length = 0;
    if (!readExactly(fd, reinterpret_cast<char*>(&length), 4)) return std::nullopt;
    length = ntohl(length);
    if (length < 8 || length > 10000) return std::nullopt;
    std::string body(length - 4, '\0');
    if (!readExactly(fd, body.data(), body.size())) return std::nullopt;
    StartupMessage message;
    std::memcpy(&message.protocol, body.data(), 4);
    message.protocol = ntohl(message.protocol);
    // Name and value pairs, each text ending in a zero byte; one more ends
    // the list.
    size_t at = 4;
    for (;;) {
      size_t nameEnd = body.find('\0', at);
      if (nameEnd == std::string::npos) return std::nullopt;
      if (nameEnd == at) break;
      size_t valueEnd = body.find('\0', nameEnd + 1);
      if (valueEnd == std::string::npos) return std::nullopt;
      message.parameters[body.substr(at, nameEnd - at)] =
          body.substr(nameEnd + 1, valueEnd - nameEnd - 1);
      at = valueEnd + 1;
    }
    return message;
  }

  // One message of the client after the start-up: its type and its body.
  struct Message {
    char type = 0;
    std::string body;
  };
  static std::optional<Message> readMessage(int fd) {
    Message message;
    std::uint32_t length = 0;
    if (!readExactly(fd, &message.type, 1) ||
        !readExactly(fd, reinterpret_cast<char*>(&length), 4)) {
      return std::nullopt;
    }
    length = ntohl(length);
    if (length < 4 || length > 10000) return std::nullopt;
    message.body.resize(length - 4);
    if (!readExactly(fd, message.body.data(), message.body.size())) return std::nullopt;
    return message;
  }

  // A message of the server: the type, the length, the body.
  static std::string message(char type, const std::string& body) {
    return std::string(1, type) + int32(static_cast<std::uint32_t>(4 + body.size())) + body;
  }
  static std::string int32(std::uint32_t value) {
    std::uint32_t network = htonl(value);
    return std::string(reinterpret_cast<const char*>(&network), 4);
  }
  // An ErrorResponse with severity FATAL and `text`.
  static std::string errorResponse(const std::string& text) {
    return message('E', std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C28000" + '\0' + "M" +
                            text + '\0' + '\0');
  }
  static bool send(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  // Reads exactly `length` bytes; false when the peer closes or stays silent.
  static bool readExactly(int fd, char* data, size_t length) {
    while (length > 0) {
      ssize_t n = ::recv(fd, data, length, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  void accept() {
    pollfd entry{listener_.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kSafetyStop.count() * 1000)) != 1) return;
    naj::FileDescriptor conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval limit{kSafetyStop.count(), 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    serve_(conn.get());
  }

  TempDir dir_;
  naj::FileDescriptor listener_;
  std::function<void(int)> serve_;
  std::thread thread_;  // last: joined before the listener closes
};
