#pragma once

#include <cstdio>
#include <string>

namespace e2e {

// The test PostgreSQL server (TLS with a self-signed certificate, SCRAM and
// MD5 users, the sample row), started on first use and stopped when the test
// program ends. It listens on 127.0.0.1:5432 of the private network.
struct Database {
  std::string dataDir;    // server.crt, other-ca.crt and server.log are here
  std::string socketDir;  // the Unix socket ".s.PGSQL.5432" is here
  int port = 5432;
};
const Database& database();
// Runs SQL as the superuser on the database "naj"; fails the test on error.
// Returns psql's unaligned, tuples-only output.
std::string runSql(const std::string& sql);
// Puts the sample row back as the only row of naj_config.globaloptions.
void restoreSampleRow();
void stopDatabase();
void startDatabase();

// A superuser session (psql over the Unix socket) that takes an ACCESS
// EXCLUSIVE lock on the certificate table and holds it until released, so
// that the certificate statement waits. held() says that the session runs;
// the lock itself is granted a moment later (see pg_locks).
class TableLock {
 public:
  TableLock();
  ~TableLock() { release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  void release();
  bool held() const { return session_ != nullptr; }

 private:
  FILE* session_ = nullptr;
};

// While it lives, the test server takes up no new connection: its postmaster
// is stopped (SIGSTOP), so a connect gets into the kernel's queue and waits
// there for the server's first answer, while the sessions already open go on
// working. The postmaster goes on (SIGCONT) when this ends.
class NewConnectionsHeld {
 public:
  NewConnectionsHeld();
  ~NewConnectionsHeld();
  NewConnectionsHeld(const NewConnectionsHeld&) = delete;
  NewConnectionsHeld& operator=(const NewConnectionsHeld&) = delete;

  // Lets the held connects go on now.
  void release();

 private:
  int postmaster_ = -1;
};

inline constexpr char kSampleInviteUrl[] = "manager.example.test";
inline constexpr char kSampleCertificate[] =
    "-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END CERTIFICATE-----\n";

}  // namespace e2e
