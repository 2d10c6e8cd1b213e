/*
 * Starts and stops the test PostgreSQL server through scripts, runs SQL on it, and makes it stall
 * on demand. The helpers that need a server go through database(), which starts it on the first
 * call and afterwards hands out the same record. TableLock blocks work on one table through a psql
 * session of its own, while NewConnectionsHeld signals the postmaster process itself. Both undo
 * their effect in release(), which their destructors call too.
 */
#include "test_database.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "files.h"

namespace e2e {

namespace {

// Set once the start script has exited with 0, and cleared by stopDatabase() even if the stop
// script fails.
bool databaseRunning = false;

std::string fixtureScript(const char* name) {
  return std::string(NAJ_SOURCE_DIR) + "/tests/support/postgres/" + name;
}

Database& databaseRecord() {
  static Database record{scratchDir() + "/postgres/data", scratchDir() + "/postgres/socket", 5432};
  return record;
}

}  // namespace

void startDatabase() {
  if (databaseRunning) return;
  const Database& db = databaseRecord();
  CommandResult result = runCommand(
      {fixtureScript("start-postgres.sh"), db.dataDir, std::to_string(db.port), db.socketDir});
  // startDatabase() returns nothing, so a caller could not learn of a failed start; the whole test
  // program ends here instead.
  if (result.exitCode() != 0) {
    std::fprintf(stderr, "start-postgres.sh failed:\n%s%s\n", result.out.c_str(),
                 result.err.c_str());
    std::abort();
  }
  databaseRunning = true;
}

void stopDatabase() {
  if (!databaseRunning) return;
  CommandResult result = runCommand({fixtureScript("stop-postgres.sh"), databaseRecord().dataDir});
  if (result.exitCode() != 0) {
    std::fprintf(stderr, "stop-postgres.sh failed:\n%s%s\n", result.out.c_str(),
                 result.err.c_str());
  }
  databaseRunning = false;
}

const Database& database() {
  startDatabase();
  return databaseRecord();
}

std::string runSql(const std::string& sql) {
  const Database& db = database();
  CommandResult result =
      runCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", db.socketDir, "-p",
                  std::to_string(db.port), "-U", "postgres", "-d", "naj", "-c", sql});
  EXPECT_EQ(result.exitCode(), 0) << "psql failed for: " << sql << "\n" << result.err;
  return result.out;
}

void restoreSampleRow() {
  // psql sends a -c string as one request, which the server runs as one transaction: if a
  // statement fails, the drop is undone too. Dropping the table also drops its grants, hence the
  // GRANT at the end.
  runSql(
      "DROP TABLE IF EXISTS naj_config.globaloptions;"
      "CREATE TABLE naj_config.globaloptions (inviteurl text, activationcertificate text);"
      "INSERT INTO naj_config.globaloptions VALUES ('manager.example.test',"
      " E'-----BEGIN CERTIFICATE-----\\nTUFOQUdFUg==\\n-----END CERTIFICATE-----\\n');"
      "GRANT SELECT ON naj_config.globaloptions TO naj_scram, naj_md5;");
}

TableLock::TableLock() {
  const Database& db = database();
  std::string command = "psql -X -q -h " + db.socketDir + " -p " + std::to_string(db.port) +
                        " -U postgres -d naj >/dev/null";
  session_ = ::popen(command.c_str(), "w");
  if (session_ == nullptr) return;
  std::fputs("begin; lock table naj_config.globaloptions in access exclusive mode;\n", session_);
  // Without the flush the statements would sit in the stdio buffer until release().
  std::fflush(session_);
}

void TableLock::release() {
  if (session_ == nullptr) return;
  // The commit gives up the lock; pclose() then ends psql's input and waits for it to exit.
  std::fputs("commit;\n", session_);
  ::pclose(session_);
  session_ = nullptr;
}

NewConnectionsHeld::NewConnectionsHeld() {
  // The first line of postmaster.pid is the postmaster's process id.
  const std::string pidFile = readFile(database().dataDir + "/postmaster.pid");
  postmaster_ = std::atoi(pidFile.substr(0, pidFile.find('\n')).c_str());
  // atoi() gives 0 for an empty file, and kill() with 0 would stop the test's own process group.
  if (postmaster_ <= 1 || ::kill(postmaster_, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop the test server's postmaster (" << pidFile << ")";
    postmaster_ = -1;
  }
}

NewConnectionsHeld::~NewConnectionsHeld() { release(); }

void NewConnectionsHeld::release() {
  if (postmaster_ > 1) ::kill(postmaster_, SIGCONT);
  postmaster_ = -1;
}

}  // namespace e2e
