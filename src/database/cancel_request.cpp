#include "database/cancel_request.h"

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "database/libpq_cancel_key.h"
#include "database/socket_ready.h"
#include "database/tls_session.h"
#include "runtime/task.h"
#include "runtime/wait_limit.h"

namespace naj {

namespace {

// A file setting's path, or "" when it names no file.
std::string namedFile(const std::string* value) {
  return value == nullptr || *value == kNoFile ? std::string() : *value;
}

constexpr std::uint32_t kSslRequestCode = 80877103;
constexpr std::uint32_t kCancelRequestCode = 80877102;

void putUint32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// The start-up packets: a length that counts itself, then a request code.
std::array<unsigned char, 8> sslRequest() {
  std::array<unsigned char, 8> packet{};
  putUint32(&packet[0], 8);
  putUint32(&packet[4], kSslRequestCode);
  return packet;
}

std::array<unsigned char, 16> cancelRequest(const CancelTarget& target) {
  std::array<unsigned char, 16> packet{};
  putUint32(&packet[0], 16);
  putUint32(&packet[4], kCancelRequestCode);
  putUint32(&packet[8], target.backendPid);
  putUint32(&packet[12], target.backendKey);
  return packet;
}

// Connects a new non-blocking socket to the target's address by `deadline`.
Task<Error> connectTo(const CancelTarget& target, SteadyTime deadline, FileDescriptor* out) {
  FileDescriptor socket(
      ::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) co_return Error("socket: " + systemErrorText(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target.address),
                target.addressLength) != 0) {
    // An interrupted connect goes on in the background, as one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
      co_return Error("connect: " + systemErrorText(errno));
    }
    if (co_await SocketReady(socket.get(), EPOLLOUT, kNoWaitLimit, deadline) !=
        SocketWait::kReady) {
      co_return Error(ErrorKind::kTimedOut, "connect: timed out");
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
    if (failure != 0) co_return Error("connect: " + systemErrorText(failure));
  }
  *out = std::move(socket);
  co_return Error();
}

// Sends all of `data` in the clear by `deadline`.
Task<Error> sendAll(int fd, std::span<const unsigned char> data, SteadyTime deadline) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data = data.subspan(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) co_return Error("send: " + systemErrorText(errno));
    if (co_await SocketReady(fd, EPOLLOUT, kNoWaitLimit, deadline) != SocketWait::kReady) {
      co_return Error(ErrorKind::kTimedOut, "send: timed out");
    }
  }
  co_return Error();
}

// Reads the server's one-byte answer to the TLS request by `deadline`: 'S'
// to go on. Exactly one byte is taken, so whatever else the server sent is
// left for the handshake (which then fails) instead of passing as TLS.
Task<Error> awaitTlsAnswer(int fd, SteadyTime deadline) {
  for (;;) {
    char answer = 0;
    ssize_t got = ::recv(fd, &answer, 1, 0);
    if (got == 1) {
      if (answer == 'S') co_return Error();
      co_return Error(answer == 'N' ? "TLS request: the server refused TLS"
                                    : "TLS request: unexpected answer");
    }
    if (got == 0) co_return Error("TLS request: the server closed the connection");
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) co_return Error("TLS request: " + systemErrorText(errno));
    if (co_await SocketReady(fd, EPOLLIN, kNoWaitLimit, deadline) != SocketWait::kReady) {
      co_return Error(ErrorKind::kTimedOut, "TLS request: no answer in time");
    }
  }
}

const char kNoClose[] = "the server did not close the connection in time";

// Waits for the server to close a connection in the clear by `deadline`.
// A reset counts as closed; anything it sends is dropped.
Task<Error> awaitPlainClose(int fd, SteadyTime deadline) {
  for (;;) {
    char dropped[256];
    ssize_t got = ::recv(fd, dropped, sizeof dropped, 0);
    if (got == 0) co_return Error();
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && !wouldBlock(errno)) co_return Error();
    // After data too: a server that keeps sending must not hold the loop.
    if (co_await SocketReady(fd, EPOLLIN, kNoWaitLimit, deadline) != SocketWait::kReady) {
      co_return Error(ErrorKind::kTimedOut, kNoClose);
    }
  }
}

Task<Error> deliver(const CancelTarget& target, const CancelLimits& limits) {
  const SteadyTime connectEnd = std::chrono::steady_clock::now() + limits.connect;
  FileDescriptor socket;
  if (Error error = co_await connectTo(target, connectEnd, &socket)) co_return error;
  const int fd = socket.get();
  const std::array<unsigned char, 16> request = cancelRequest(target);
  if (!target.tls) {
    if (Error error = co_await sendAll(fd, request, connectEnd)) co_return error;
    co_return co_await awaitPlainClose(fd, std::chrono::steady_clock::now() + limits.serverClose);
  }

  const std::array<unsigned char, 8> askForTls = sslRequest();
  if (Error error = co_await sendAll(fd, askForTls, connectEnd)) co_return error;
  if (Error error = co_await awaitTlsAnswer(fd, connectEnd)) co_return error;
  SslPointer ssl;
  if (Error error = newTlsSession(target.rootCertFile, target.certFile, target.keyFile, fd, &ssl)) {
    co_return error;
  }
  if (Error failure =
          co_await driveTls(ssl.get(), fd, connectEnd, [&] { return SSL_connect(ssl.get()); })) {
    co_return stepError("TLS handshake", failure);
  }
  if (Error failure = co_await driveTls(ssl.get(), fd, connectEnd, [&] {
        return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
      })) {
    co_return stepError("send", failure);
  }

  // The server ends the connection once it has taken the request, with or
  // without a TLS close; a failed read counts as that end as well. Anything
  // it sends is dropped, and every read waits for the socket first, so that
  // a server that keeps sending cannot hold the loop.
  const SteadyTime closeEnd = std::chrono::steady_clock::now() + limits.serverClose;
  for (;;) {
    char dropped[256];
    Error failure = co_await driveTls(ssl.get(), fd, closeEnd, [&] {
      return SSL_read(ssl.get(), dropped, static_cast<int>(sizeof dropped));
    });
    if (failure && failure.kind() != ErrorKind::kTimedOut) co_return Error();
    if (failure ||
        co_await SocketReady(fd, EPOLLIN, kNoWaitLimit, closeEnd) != SocketWait::kReady) {
      co_return Error(ErrorKind::kTimedOut, kNoClose);
    }
  }
}

Spawned runCancelRequest(EventLoop&, CancelTarget target, CancelLimits limits,
                         std::function<void(Error)> done) {
  Error error = co_await deliver(target, limits);
  if (done) done(std::move(error));
}

}  // namespace

std::optional<CancelTarget> cancelTargetOf(PGconn* conn, const ConnectionSettings& settings) {
  std::optional<CancelKey> key = cancelKeyOf(conn);
  if (!key) return std::nullopt;
  CancelTarget target;
  target.address = key->address;
  target.addressLength = key->addressLength;
  target.backendPid = key->backendPid;
  target.backendKey = key->backendKey;
  target.tls = PQsslInUse(conn) == 1;
  if (target.tls) {
    // The host name is never checked, so both verifying modes come down to
    // the chain.
    const std::string* mode = settings.find("sslmode");
    if (mode != nullptr && (*mode == "verify-ca" || *mode == "verify-full")) {
      target.rootCertFile = namedFile(settings.find("sslrootcert"));
    }
    target.certFile = namedFile(settings.find("sslcert"));
    target.keyFile = namedFile(settings.find("sslkey"));
  }
  return target;
}

void sendCancelRequest(EventLoop& loop, CancelTarget target, CancelLimits limits,
                       std::function<void(Error)> done) {
  // The first steps run before this returns, and their waits register with
  // the loop they find current.
  EventLoop::Entered entered(loop);
  runCancelRequest(loop, std::move(target), limits, std::move(done));
}

}  // namespace naj
