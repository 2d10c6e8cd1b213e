#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "database/socket_ready.h"
#include "runtime/task.h"
#include "runtime/wait_limit.h"

namespace naj {

// A TLS client session of OpenSSL over a non-blocking socket that this
// process connected itself, beside libpq (which keeps its own sessions):
// made by newTlsSession, each step driven by driveTls on the event loop.

struct SslFreer {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPointer = std::unique_ptr<SSL, SslFreer>;

// The oldest entry of the thread's OpenSSL error queue as text ("certificate
// verify failed"), or `otherwise` when it is empty. Empties the queue, which
// libpq shares on this thread.
std::string takeTlsError(const char* otherwise);

// A client session on the connected socket `fd` under a database
// connection's TLS rules: TLS 1.2 at least; the server's chain verified
// against `rootCertFile` when it is not "", its host name never; the client
// certificate `certFile` with its key `keyFile` presented when that file
// exists ("" for none). The session writes with MSG_NOSIGNAL, so a server
// that has gone never raises SIGPIPE.
// REQUIRES: `fd` stays open while the session lives; the session never
// closes it.
Error newTlsSession(const std::string& rootCertFile, const std::string& certFile,
                    const std::string& keyFile, int fd, SslPointer* out);

// Repeats `operation` (one SSL_connect, SSL_write or SSL_read on `ssl`) until
// it no longer asks to wait for the socket, waiting for what it asked for by
// `deadline`. The error says why the step failed, or is "timed out"
// (ErrorKind::kTimedOut) when the deadline passed first.
// REQUIRES: `ssl` is a session on `fd`, and the calling coroutine runs on an
// event loop (SocketReady).
template <typename Operation>
Task<Error> driveTls(SSL* ssl, int fd, SteadyTime deadline, Operation operation) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int result = operation();
    if (result > 0) co_return Error();
    int savedErrno = errno;
    std::uint32_t events = 0;
    switch (SSL_get_error(ssl, result)) {
      case SSL_ERROR_WANT_READ:
        events = EPOLLIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        events = EPOLLOUT;
        break;
      case SSL_ERROR_SYSCALL: {
        Error failure(savedErrno != 0 ? systemErrorText(savedErrno)
                                      : takeTlsError("the server closed the connection"));
        ERR_clear_error();
        co_return failure;
      }
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        co_return Error("the server closed the connection");
      default:
        co_return Error(takeTlsError("TLS failure"));
    }
    if (co_await SocketReady(fd, events, kNoWaitLimit, deadline) != SocketWait::kReady) {
      co_return Error(ErrorKind::kTimedOut, "timed out");
    }
  }
}

// A step's error as "`what`: reason", of the step's kind.
Error stepError(const char* what, const Error& failure);

}  // namespace naj
