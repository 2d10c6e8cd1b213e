#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/request.h"

namespace naj {

// What one request-log line says about a routed request.
struct RequestLogRecord {
  const Request* request = nullptr;  // method, raw target, protocol, remote address
  std::string_view user;             // user name of the target as parsed before the handler ran
  std::time_t startTime = 0;         // taken before anything else was done for the request
  int status = 200;
  std::uint64_t size = 0;
};

// The Common Log Format line, "\n" included:
//   client - user [02/Jan/2006:15:04:05 -0700] "METHOD target PROTOCOL" status size
// with the start time in the process's local zone, the user "-" when empty,
// and the user and the target escaped by appendEscapedTarget().
std::string formatCommonLogLine(const RequestLogRecord& record);

// The client's address: the remote address without its port ("[::1]:80"
// gives "::1"), or the whole remote address when it does not split into a
// host and a port.
std::string_view clientAddress(std::string_view remoteAddr);

}  // namespace naj
