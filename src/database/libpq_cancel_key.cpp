#include "database/libpq_cancel_key.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

namespace naj {

namespace {

// The leading fields of libpq 15's struct pg_cancel (libpq-int.h): the
// address the connection went to, as libpq's SockAddr (a sockaddr_storage
// and its length, padded to the storage's alignment, hence the nesting),
// then the backend's process id and its secret key.
struct LibpqCancelHead {
  struct {
    sockaddr_storage address;
    socklen_t length;
  } remote;
  int backendPid;
  int backendKey;
};
static_assert(sizeof(LibpqCancelHead) == kCancelHeadSize);

bool lengthFitsFamily(const sockaddr_storage& address, socklen_t length) {
  switch (address.ss_family) {
    case AF_INET:
      return length == sizeof(sockaddr_in);
    case AF_INET6:
      return length == sizeof(sockaddr_in6);
    case AF_UNIX:
      return length > offsetof(sockaddr_un, sun_path) && length <= sizeof(sockaddr_un);
    default:
      return false;
  }
}

struct CancelFreer {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

}  // namespace

std::optional<CancelKey> readCancelHead(std::span<const std::byte> head, int backendPid) {
  if (head.size() < sizeof(LibpqCancelHead)) return std::nullopt;
  LibpqCancelHead read;
  std::memcpy(&read, head.data(), sizeof read);
  if (read.backendPid == 0 || read.backendPid != backendPid ||
      !lengthFitsFamily(read.remote.address, read.remote.length)) {
    return std::nullopt;
  }
  CancelKey key;
  key.address = read.remote.address;
  key.addressLength = read.remote.length;
  key.backendPid = static_cast<std::uint32_t>(read.backendPid);
  key.backendKey = static_cast<std::uint32_t>(read.backendKey);
  return key;
}

std::optional<CancelKey> cancelKeyOf(PGconn* conn) {
  std::unique_ptr<PGcancel, CancelFreer> cancel(PQgetCancel(conn));
  if (!cancel) return std::nullopt;
  // libpq 15's PGcancel is larger than its head (keep-alive settings follow).
  const auto* bytes = reinterpret_cast<const std::byte*>(cancel.get());
  return readCancelHead(std::span(bytes, sizeof(LibpqCancelHead)), PQbackendPID(conn));
}

}  // namespace naj
