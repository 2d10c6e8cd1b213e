#pragma once

#include <cstdlib>

// A property of a fuzz entry: when it does not hold, the entry aborts, which
// libFuzzer reports as a crash and saves the input for replay.
inline void check(bool condition) {
  if (!condition) std::abort();
}
