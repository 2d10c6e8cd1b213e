#pragma once

#include <chrono>
#include <thread>

// Whether `condition()` holds within five seconds, asked again every 10 ms:
// for what a test waits to see happen on another thread, never for how fast
// it comes.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}
