#pragma once

// The service's fixed paths and address, as the tests reach them inside the
// test namespace.

#include <chrono>

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

inline constexpr char kConfigPath[] = "/etc/najdb.conf";
inline constexpr char kDriverDir[] = "/opt/naj/var/drivers/branded/";
inline constexpr char kCatalogDir[] = "/opt/naj/var/drivers/branded/catalog/";
inline constexpr char kAddress[] = "127.0.0.1:50502";
inline constexpr int kPort = 50502;

}  // namespace e2e
