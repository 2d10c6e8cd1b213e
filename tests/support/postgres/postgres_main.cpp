// The entry of every test program that runs against a throwaway server.
#include <gtest/gtest.h>

#include "database/libpq_environment.h"
#include "postgres_server.h"

int main(int argc, char** argv) {
  // As the service's own entry does, before any thread starts: connections
  // then present themselves to the server as the service's do.
  naj::prepareLibpqEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  registerPostgresEnvironment();
  return RUN_ALL_TESTS();
}
