/*
 * Formats the address by its family, converting the port from network byte order with ntohs.
 */
#include "http/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace naj {

std::string socketAddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // The brackets set the address's own colons apart from the port's: ::1 with port 80 becomes
    // "[::1]:80".
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "unknown";
}

}  // namespace naj
