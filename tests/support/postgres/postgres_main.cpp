// The entry of every test program that runs against a throwaway server.
#include <gtest/gtest.h>

#include "postgres_server.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  registerPostgresEnvironment();
  return RUN_ALL_TESTS();
}
