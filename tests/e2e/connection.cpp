/*
 * Speaks HTTP to the service over a plain loopback socket, so that tests control the exact bytes
 * and the moment of closing. Received bytes collect in buffer_, from which the reading methods
 * take whole answers, heads or counted bytes; what follows stays there for the next call. eof_
 * records that the peer closed or that receiving failed, after which nothing more is read. Missed
 * deadlines and broken connections are mostly reported as test failures, while a refused socket
 * option is a harness fault.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "harness_fault.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Connection::Connection() : Connection(kPort) {}

Connection::Connection(int port) : Connection(ConnectOptions{}, port) {}

Connection::Connection(const ConnectOptions& options, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) harnessFault("socket");
  // Buffer sizes are set before connect because TCP settles its window scaling during the
  // handshake.
  if (options.receiveBuffer > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                                                sizeof options.receiveBuffer) != 0) {
    harnessFault("setsockopt SO_RCVBUF");
  }
  // SO_RCVBUFFORCE may exceed the system's rmem_max limit, but needs the CAP_NET_ADMIN capability.
  if (options.forcedReceiveBuffer > 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &options.forcedReceiveBuffer,
                   sizeof options.forcedReceiveBuffer) != 0) {
    harnessFault("setsockopt SO_RCVBUFFORCE");
  }
  int on = 1;
  if (options.noDelay && ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    harnessFault("setsockopt TCP_NODELAY");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The object stays usable as an unconnected one: with fd_ at -1, sending and closing do
    // nothing and fill returns false.
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void Connection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of the orderly end.
  linger abort{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) {
    harnessFault("setsockopt SO_LINGER");
  }
  ::close(fd_);
  fd_ = -1;
}

// Waits once and receives at most one chunk. False can mean a timeout, an interrupted poll or the
// end of the connection, so callers check eof_ and their own deadline before trying again.
bool Connection::fill(Duration timeout) {
  if (fd_ < 0 || eof_) return false;
  pollfd entry{fd_, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::string Connection::readUntilClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) {
      ADD_FAILURE() << "the service did not close the connection within " << timeout.count()
                    << " ms; received so far:\n"
                    << buffer_;
      break;
    }
    fill(left);
  }
  // Hands over the buffer and leaves it empty, on a timeout as well.
  return std::exchange(buffer_, std::string());
}

std::optional<Answer> Connection::readAnswer(bool head, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Answer answer;
    // Parsing comes before the deadline check, so an answer already buffered is returned even with
    // no time left. eof_ matters here: a body without a length is complete only once the peer has
    // closed.
    size_t used = parseAnswer(buffer_, head, eof_, &answer);
    if (used > 0) {
      buffer_.erase(0, used);
      return answer;
    }
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (eof_ || left <= Duration::zero()) {
      ADD_FAILURE() << (eof_ ? "the connection closed" : "timed out")
                    << " before a whole answer arrived; received:\n"
                    << buffer_;
      return std::nullopt;
    }
    fill(left);
  }
}

// Takes only the head, up to and including the empty line. Body bytes received with it stay in
// buffer_, where readBytes finds them first.
std::optional<Answer> Connection::readHead(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      Answer answer;
      bool parsed = parseAnswerHead(std::string_view(buffer_).substr(0, end), &answer);
      answer.raw = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      if (!parsed) {
        ADD_FAILURE() << "not an answer head:\n" << answer.raw;
        return std::nullopt;
      }
      return answer;
    }
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (eof_ || left <= Duration::zero()) {
      ADD_FAILURE() << (eof_ ? "the connection closed" : "timed out")
                    << " before a whole answer head arrived; received:\n"
                    << buffer_;
      return std::nullopt;
    }
    fill(left);
  }
}

// Passes exactly `count` bytes to the sink in pieces without keeping them, so large bodies need
// little memory. `stall` limits each wait for new data, not the whole transfer.
bool Connection::readBytes(
    std::uint64_t count,
    const std::function<void(std::uint64_t offset, std::string_view piece)>& sink, Duration stall) {
  // With 10 bytes buffered and a count of 100, the sink first gets offset 0 with 10 bytes, and the
  // next piece starts at offset 10.
  std::uint64_t done = std::min<std::uint64_t>(count, buffer_.size());
  if (done > 0) {
    sink(0, std::string_view(buffer_).substr(0, done));
    buffer_.erase(0, done);
  }
  std::string chunk(1 << 20, '\0');
  while (done < count) {
    if (fd_ < 0 || eof_) {
      ADD_FAILURE() << "the connection closed after " << done << " of " << count << " bytes";
      return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(stall.count())) <= 0) {
      ADD_FAILURE() << "nothing arrived for " << stall.count() << " ms after " << done << " of "
                    << count << " bytes";
      return false;
    }
    // Never asks for more than is still due, so bytes of a following answer remain in the socket.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(count - done, chunk.size()));
    ssize_t got = ::recv(fd_, chunk.data(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      ADD_FAILURE() << "the connection " << (got == 0 ? "closed" : std::strerror(errno))
                    << " after " << done << " of " << count << " bytes";
      return false;
    }
    sink(done, std::string_view(chunk.data(), static_cast<size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool Connection::closedByPeer(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  size_t before = buffer_.size();
  while (!eof_) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) return false;
    fill(left);
  }
  // Bytes buffered before the call are allowed, but a peer that sent more before closing gives
  // false.
  return buffer_.size() == before;
}

bool Connection::staysOpenAndQuiet(Duration wait) {
  if (fd_ < 0 || eof_) return false;
  pollfd entry{fd_, POLLIN, 0};
  // Only a timeout gives 0. Data and a close both make the socket readable, so either counts as
  // not quiet. Bytes already in buffer_ are not considered.
  return ::poll(&entry, 1, static_cast<int>(wait.count())) == 0;
}

std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders, std::string_view protocol) {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(protocol).append("\r\n");
  text.append("Host: ").append(kAddress).append("\r\n");
  // Each extra header must bring its own line end, because the one added here is the empty line
  // that closes the head.
  text.append(extraHeaders).append("\r\n");
  return text;
}

Answer roundTrip(std::string_view request, bool head) {
  Connection connection;
  connection.send(request);
  std::optional<Answer> answer = connection.readAnswer(head);
  // Without an answer the failure is already recorded, and the caller gets an empty one whose
  // status is 0.
  return answer ? *answer : Answer{};
}

Answer fetch(std::string_view target, std::string_view method, std::string_view extraHeaders) {
  std::string headers = "Connection: close\r\n" + std::string(extraHeaders);
  // A HEAD answer may announce a length without sending a body, so the parser has to be told not
  // to wait for one.
  return roundTrip(requestText(method, target, headers), method == "HEAD");
}

}  // namespace e2e
