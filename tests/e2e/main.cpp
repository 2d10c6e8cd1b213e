// The entry of every end-to-end test program.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "test_database.h"

namespace {

// Refuses to run where the service's fixed paths are the host's own.
bool insideTestNamespace() {
  struct statfs opt {};
  struct statfs etc {};
  const char* inside = std::getenv("NAJ_E2E_INSIDE");
  // The order matters: the null test guards the string_view, and each f_type is read only after
  // its statfs succeeded. All conditions must hold, so the variable alone is not enough without a
  // tmpfs on /opt and an overlay on /etc.
  return inside != nullptr && std::string_view(inside) == "1" && ::statfs("/opt", &opt) == 0 &&
         opt.f_type == TMPFS_MAGIC && ::statfs("/etc", &etc) == 0 &&
         etc.f_type == OVERLAYFS_SUPER_MAGIC;
}

class DatabaseEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this once after the last test, so the tests of a program can share one
  // database server.
  void TearDown() override { e2e::stopDatabase(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing runs no test, so it is allowed anywhere. The flag is set only once InitGoogleTest has
  // parsed the arguments.
  if (!::testing::GTEST_FLAG(list_tests) && !insideTestNamespace()) {
    std::fprintf(stderr,
                 "These tests write /etc/najdb.conf and /opt/naj: run them through "
                 "tests/e2e/in-namespace.sh (ctest does).\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);
  return RUN_ALL_TESTS();
}
