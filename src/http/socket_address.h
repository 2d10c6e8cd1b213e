#pragma once

#include <sys/socket.h>

#include <string>

namespace naj {

// "ip:port" or "[ipv6]:port" of an address; "unknown" for other families.
// The text of a peer in the request log and of the bound address at start.
std::string socketAddressText(const sockaddr_storage& address);

}  // namespace naj
