#pragma once

#include <libpq-fe.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "database/connection_settings.h"
#include "runtime/event_loop.h"

namespace naj {

// Everything a CancelRequest for one connection's statement needs, copied out
// of the connection, so that the request can go out after the connection is
// closed.
struct CancelTarget {
  sockaddr_storage address{};  // where the connection went
  socklen_t addressLength = 0;
  std::uint32_t backendPid = 0;
  std::uint32_t backendKey = 0;
  bool tls = false;          // the connection uses TLS
  std::string rootCertFile;  // verify the server's chain against it; "" = no verification
  std::string certFile;      // client certificate, presented when the file exists
  std::string keyFile;       // its private key
};

// The cancel data of `conn`'s current session, with the TLS files of the
// `settings` it was made with: the trusted roots when the connection
// verifies the server's chain ("verify-ca"), and the client certificate and
// key unless they name no file (kNoFile). Without TLS the files stay empty.
// nullopt when libpq has no cancel data, or when what it holds does not pass
// the checks of cancelKeyOf (libpq_cancel_key.h; the caller then simply
// closes the connection).
std::optional<CancelTarget> cancelTargetOf(PGconn* conn, const ConnectionSettings& settings);

// How long one CancelRequest may take.
struct CancelLimits {
  // Connect, the TLS request and the handshake, and handing over the request.
  std::chrono::milliseconds connect{10000};
  // After the request is out, waiting for the server to close the connection
  // (its sign that it has taken the request).
  std::chrono::milliseconds serverClose{10000};
};

// Sends the CancelRequest for `target` from `loop`, in a coroutine of its own
// that starts at once on the calling thread and never blocks it: a
// non-blocking connect to the target's address; when target.tls, the TLS
// request, whose answer must be 'S', then a TLS handshake under the same
// rules as the connection's (the chain verified only against rootCertFile,
// never the host name; the client certificate when certFile exists; TLS 1.2
// at least) and the request inside TLS; otherwise the request in the clear.
// Then it waits for the server to close the connection. It holds one socket
// while it runs and no thread, and ends within limits.connect +
// limits.serverClose; a loop that stops first destroys it (without calling
// `done`). Nothing is logged: a failed cancel is not the request's error.
//
// `done`, when given, is called at the end with no error once the server has
// closed the connection after taking the request, or with the reason the
// request was given up.
// REQUIRES: the calling thread is `loop`'s.
void sendCancelRequest(EventLoop& loop, CancelTarget target, CancelLimits limits = {},
                       std::function<void(Error)> done = {});

}  // namespace naj
