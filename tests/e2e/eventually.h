#pragma once

#include <chrono>
#include <thread>

#include "fixed_values.h"

namespace e2e {

// Whether `condition()` holds within `timeout`, asked again every
// millisecond: for what a test waits to see, never for how fast it comes.
template <typename Condition>
bool eventually(Condition condition, Duration timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace e2e
