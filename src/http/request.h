#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/url.h"
#include "runtime/cancel_signal.h"

namespace naj {

// One parsed request, owned by its connection's coroutine.
struct Request {
  std::string method;    // as received, case kept ("GET", "get", ...)
  std::string target;    // the request target exactly as on the request line
  std::string protocol;  // as received ("HTTP/1.1")
  int protoMajor = 1;
  int protoMinor = 1;
  Url url;  // the parsed target
  Headers headers;
  std::string remoteAddr;  // the client's "ip:port"
  CancelSignal cancel;

  // Path variables of the matched route (set by the router).
  std::vector<std::pair<std::string, std::string>> vars;

  // The value of a path variable, or nullptr when the route has none of that name.
  const std::string* var(std::string_view name) const {
    for (const auto& [key, value] : vars) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

}  // namespace naj
