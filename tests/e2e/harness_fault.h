#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace e2e {

// A system call of the harness itself failed: the test program cannot go on.
[[noreturn]] inline void harnessFault(const std::string& what) {
  std::fprintf(stderr, "e2e harness: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace e2e
