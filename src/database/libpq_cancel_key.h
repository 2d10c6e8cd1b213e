#pragma once

#include <libpq-fe.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace naj {

// What a CancelRequest for one session needs: where its connection went, and
// the backend's process id and secret key.
//
// libpq 15 (Debian 12's) keeps the key private: the only cancel it offers,
// PQcancel, blocks for a connect and the server's close, and nothing public
// gives the key to a caller that would send the request itself. So the key is
// read here, and only here, from the head of the PGcancel that PQgetCancel
// makes, in the layout of libpq's own (private) struct pg_cancel. What is read
// is taken only when it passes checks that another layout fails: the process
// id must be PQbackendPID's, and the address length must fit its family.
// Under a libpq that lays the struct out otherwise, a session therefore has no
// cancel key (its statement is then ended by closing the connection), never a
// wrong one. That the key itself is right shows only in a cancel that works
// (the cancel tests against the real server).
//
// Next step, with libpq 17 or later: PQcancelCreate, PQcancelStart and
// PQcancelPoll send the same request without blocking and inside TLS with the
// connection's own settings, driven by SocketReady on the request's loop; this
// file and the TLS client of cancel_request.cpp then go. The libpq here is 15,
// so that path cannot be tested here and is not written.
struct CancelKey {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::uint32_t backendPid = 0;
  std::uint32_t backendKey = 0;
};

// The cancel key of `conn`'s current session; nullopt when libpq has none or
// what it holds fails the checks above.
std::optional<CancelKey> cancelKeyOf(PGconn* conn);

// The checks alone: `head` is the start of a PGcancel (at least
// kCancelHeadSize bytes), read in libpq 15's layout; `backendPid` is
// PQbackendPID of its connection.
inline constexpr std::size_t kCancelHeadSize = sizeof(sockaddr_storage) + 16;
std::optional<CancelKey> readCancelHead(std::span<const std::byte> head, int backendPid);

}  // namespace naj
