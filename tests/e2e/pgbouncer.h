#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fixed_values.h"

namespace e2e {

// A PgBouncer of the test's own in front of the test database, run by the
// test inside its namespace with a configuration and a folder of its own
// (the system's configuration and unit are never used). It listens on
// 127.0.0.1:6432 with the settings of an installation where several
// instances share one server: transaction pooling, TLS required of every
// client (with a self-signed certificate made for it), SCRAM logins against
// its own user list, TLS to the server, and the usual
// ignore_startup_parameters = extra_float_digits. It knows the database naj,
// the user naj_scram (the server's password) and the admin console's user.
class PgBouncer {
 public:
  static constexpr int kPort = 6432;

  PgBouncer();   // writes its folder: configuration, user list, certificate
  ~PgBouncer();  // kills the process if it still runs
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // Starts the process (as the postgres system user: it refuses root) and
  // waits until it accepts connections.
  ::testing::AssertionResult start(Duration timeout = 10s);
  // Sends `signalNumber` and waits for the process to end.
  void stop(int signalNumber);
  bool running() const { return pid_ > 0; }

  // The certificate it presents to its clients, which is also the one
  // authority that verifies it.
  std::string certificateFile() const { return dir_ + "/pgbouncer.crt"; }
  // Its log of every run so far.
  std::string log() const;
  // The rows of an admin console command ("SHOW CLIENTS"), each keyed by
  // the column names; fails the test when the command fails.
  std::vector<std::map<std::string, std::string>> admin(const std::string& command) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace e2e
