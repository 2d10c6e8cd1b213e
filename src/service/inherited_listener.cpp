/*
 * Takes over one already listening TCP socket from the service manager, or reports that none was
 * passed. inheritedListener() settles a failed count, zero and more than one itself; a single
 * descriptor goes on to checkListeningSocket(), which narrows from file type to family, socket
 * type, protocol, listening state and bound address and returns at the first mismatch. The helpers
 * word the messages and read one socket option at a time. A refused descriptor is left open.
 */
#include "service/inherited_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <string>

#include "http/socket_address.h"

namespace naj {

namespace {

std::string described(int fd) { return "inherited descriptor " + std::to_string(fd); }

// What a descriptor that is not a socket is, for the message.
std::string fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a socket";
}

// The caller has already ruled out SOCK_STREAM, so the default names only rarer types, by number.
std::string typeName(int type) {
  switch (type) {
    case SOCK_DGRAM:
      return "a datagram socket";
    case SOCK_SEQPACKET:
      return "a sequenced-packet socket";
    case SOCK_RAW:
      return "a raw socket";
    default:
      return "a socket of type " + std::to_string(type);
  }
}

// `*value` is meaningful only when no error comes back.
Error socketOption(int fd, int option, const char* name, int* value) {
  socklen_t length = sizeof *value;
  if (::getsockopt(fd, SOL_SOCKET, option, value, &length) != 0) {
    return Error(described(fd) + ": getsockopt " + name + ": " + systemErrorText(errno));
  }
  return Error();
}

}  // namespace

Error checkListeningSocket(int fd, std::string_view address) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return Error(described(fd) + ": " + systemErrorText(errno));
  // Asked before any socket option, since getsockopt on a file or pipe would only fail, while the
  // mode lets the message say what was passed.
  if (!S_ISSOCK(metadata.st_mode)) {
    return Error(described(fd) + " is " + fileKind(metadata.st_mode) + ", not a socket");
  }
  int domain = 0;
  int type = 0;
  int protocol = 0;
  int listening = 0;
  if (Error error = socketOption(fd, SO_DOMAIN, "SO_DOMAIN", &domain)) return error;
  if (domain == AF_UNIX) return Error(described(fd) + " is a Unix socket, not TCP");
  if (domain != AF_INET && domain != AF_INET6) {
    return Error(described(fd) + " is a socket of family " + std::to_string(domain) + ", not TCP");
  }
  if (Error error = socketOption(fd, SO_TYPE, "SO_TYPE", &type)) return error;
  if (type != SOCK_STREAM) return Error(described(fd) + " is " + typeName(type) + ", not TCP");
  if (Error error = socketOption(fd, SO_PROTOCOL, "SO_PROTOCOL", &protocol)) return error;
  // A stream socket of an internet family need not be TCP (SCTP has them too), so the protocol is
  // asked as well.
  if (protocol != IPPROTO_TCP) {
    return Error(described(fd) + " is a stream socket of protocol " + std::to_string(protocol) +
                 ", not TCP");
  }
  if (Error error = socketOption(fd, SO_ACCEPTCONN, "SO_ACCEPTCONN", &listening)) return error;
  if (listening == 0) return Error(described(fd) + " is a TCP socket that is not listening");

  // Large enough for an IPv4 or an IPv6 address; both families get this far.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Error(described(fd) + ": getsockname: " + systemErrorText(errno));
  }
  std::string boundText = socketAddressText(bound);
  if (boundText != address) {
    return Error(described(fd) + " listens on " + boundText + ", not " + std::string(address));
  }
  return Error();
}

Error inheritedListener(std::string_view address, int* fd) {
  *fd = -1;
  int count = sd_listen_fds(0);  // 0: the environment stays untouched (see the header)
  // sd_listen_fds() returns a failure as a negative errno value, hence the sign change.
  if (count < 0) return Error("LISTEN_FDS from the service manager: " + systemErrorText(-count));
  if (count == 0) return Error();
  if (count > 1) {
    return Error("the service manager passed " + std::to_string(count) +
                 " descriptors, expected one listening socket");
  }
  if (Error error = checkListeningSocket(SD_LISTEN_FDS_START, address)) return error;
  *fd = SD_LISTEN_FDS_START;
  return Error();
}

}  // namespace naj
