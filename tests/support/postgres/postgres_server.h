#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "support/scoped_env.h"

// A throwaway PostgreSQL cluster made by tests/support/postgres/start-postgres.sh
// in a temporary folder, on a free port. Its users, passwords and sample
// data are described in that folder's README.
class PostgresServer {
 public:
  // Why no server can run here (no initdb, or root without a postgres
  // user); empty when one can.
  static std::string unavailableReason();

  // Creates and starts a new cluster; fails the calling test (and returns
  // nullptr) when that does not work.
  static std::unique_ptr<PostgresServer> startNew();
  ~PostgresServer();  // stops the server and removes its folder

  bool stop();
  bool start();  // again, on the same port

  int port() const { return port_; }
  const std::string& socketDir() const { return socketDir_; }
  std::string serverCertFile() const { return dataDir_ + "/server.crt"; }
  std::string serverKeyFile() const { return dataDir_ + "/server.key"; }
  std::string otherAuthorityFile() const { return dataDir_ + "/other-ca.crt"; }
  std::string otherAuthorityKeyFile() const { return dataDir_ + "/other-ca.key"; }

  // A superuser connection over the Unix socket (blocking libpq; tests only).
  PGconn* adminConnect(const std::string& dbname = "naj") const;
  // Runs `sql` as superuser; adds a test failure naming the error if it fails.
  void exec(const std::string& sql, const std::string& dbname = "naj") const;
  // The first column of the first row of `sql`, run as superuser.
  std::string queryValue(const std::string& sql, const std::string& dbname = "naj") const;

 private:
  PostgresServer() = default;
  std::string root_;
  std::string dataDir_;
  std::string socketDir_;
  int port_ = 0;
};

// The server shared by every test of one test program, started by a gtest
// Environment that the program registers with registerPostgresEnvironment();
// nullptr when none could be started (tests then skip).
PostgresServer* testServer();
void registerPostgresEnvironment();

// Skips the test when no server runs for this program.
#define REQUIRE_POSTGRES()                                                                  \
  do {                                                                                      \
    if (testServer() == nullptr) {                                                          \
      GTEST_SKIP() << "needs a PostgreSQL server: " << PostgresServer::unavailableReason(); \
    }                                                                                       \
  } while (false)
