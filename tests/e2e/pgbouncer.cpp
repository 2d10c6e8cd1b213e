/*
 * Runs a real PgBouncer process between a test and the test database. The constructor fills a
 * scratch folder that the process works from, start() launches it there and polls until its port
 * accepts, and stop() signals and reaps it. The process id is the shared state: it is above zero
 * from the spawn until the process has been reaped, and start(), stop() and the destructor decide
 * by it. log() and admin() read the log file and the admin console.
 */
#include "pgbouncer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commands.h"
#include "files.h"
#include "service_process.h"
#include "test_database.h"

namespace e2e {
namespace {

// These must agree in three places: admin_users in the configuration, the user list, and the login
// that admin() makes.
constexpr char kAdminUser[] = "naj_admin";
constexpr char kAdminPassword[] = "admin-secret";

std::string configuration(const std::string& dir, int serverPort) {
  return "[databases]\n"
         "naj = host=127.0.0.1 port=" +
         std::to_string(serverPort) +
         " dbname=naj\n"
         "\n"
         "[pgbouncer]\n"
         "listen_addr = 127.0.0.1\n"
         "listen_port = " +
         std::to_string(PgBouncer::kPort) +
         "\n"
         "unix_socket_dir =\n"
         "pidfile =\n"
         "logfile = " +
         dir +
         "/pgbouncer.log\n"
         "auth_type = scram-sha-256\n"
         "auth_file = " +
         dir +
         "/userlist.txt\n"
         "admin_users = " +
         kAdminUser +
         "\n"
         "pool_mode = transaction\n"
         "default_pool_size = 20\n"
         "max_client_conn = 200\n"
         "ignore_startup_parameters = extra_float_digits\n"
         "client_tls_sslmode = require\n"
         "client_tls_cert_file = " +
         dir +
         "/pgbouncer.crt\n"
         "client_tls_key_file = " +
         dir +
         "/pgbouncer.key\n"
         // The test server takes TCP logins over TLS only.
         "server_tls_sslmode = require\n";
}

}  // namespace

PgBouncer::PgBouncer() : dir_(uniqueScratchPath("pgbouncer")) {
  makeDirectory(dir_, 0755);
  writeFile(dir_ + "/pgbouncer.ini", configuration(dir_, database().port));
  // Passwords in clear: PgBouncer answers its clients' SCRAM with them and
  // logs in to the server with SCRAM itself.
  writeFile(dir_ + "/userlist.txt",
            std::string("\"naj_scram\" \"scram-secret\"\n\"") + kAdminUser + "\" \"" +
                kAdminPassword + "\"\n",
            0600);
  CommandResult made =
      runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=localhost", "-keyout", dir_ + "/pgbouncer.key", "-out", certificateFile()});
  EXPECT_EQ(made.exitCode(), 0) << made.err;
  // Comes last because the files above belong to the test's own user: the process runs as postgres
  // and must read the 0600 user list and create its log in this folder.
  CommandResult owned = runCommand({"chown", "-R", "postgres:", dir_});
  EXPECT_EQ(owned.exitCode(), 0) << owned.err;
}

PgBouncer::~PgBouncer() {
  if (running()) stop(SIGKILL);
}

::testing::AssertionResult PgBouncer::start(Duration timeout) {
  if (running()) return ::testing::AssertionFailure() << "PgBouncer runs already";
  pid_ = spawn({"/usr/sbin/pgbouncer", "-u", "postgres", dir_ + "/pgbouncer.ini"},
               childEnvironment({}), dir_ + "/stdout", dir_ + "/stderr");
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // An early exit is looked for before the port, so a refused configuration is reported at once
    // with its stderr instead of using up the timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped, so its id may be reused; clearing it keeps the destructor from
      // signalling a stranger.
      pid_ = -1;
      return ::testing::AssertionFailure() << "PgBouncer " << describeWaitStatus(status) << ":\n"
                                           << readFile(dir_ + "/stderr");
    }
    if (portAccepts(kPort)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(1ms);
  }
  // The process id stays set here: running() remains true and the destructor still kills the slow
  // process.
  return ::testing::AssertionFailure()
         << "PgBouncer did not listen within " << timeout.count() << " ms:\n"
         << readFile(dir_ + "/stderr");
}

void PgBouncer::stop(int signalNumber) {
  if (!running()) return;
  ::kill(pid_, signalNumber);
  int status = 0;
  // Blocks with no time limit; a wait interrupted by a signal is repeated, any other error ends
  // it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string PgBouncer::log() const { return readFile(dir_ + "/pgbouncer.log"); }

std::vector<std::map<std::string, std::string>> PgBouncer::admin(const std::string& command) const {
  CommandResult result =
      runCommand({"psql", "-X", "-A", "-F", "|", "-P", "footer=off", "-c", command,
                  "host=127.0.0.1 port=" + std::to_string(kPort) +
                      " dbname=pgbouncer user=" + kAdminUser + " sslmode=require"},
                 {std::string("PGPASSWORD=") + kAdminPassword}, kWatchdog);
  EXPECT_EQ(result.exitCode(), 0) << command << ": " << result.err;
  std::vector<std::string> lines = splitLines(result.out);
  std::vector<std::map<std::string, std::string>> rows;
  // A failed command does not end the function, so without output there may be no header line to
  // read.
  if (lines.empty()) return rows;
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty fields are kept so that values stay under their columns: "a||b" gives "a", "" and "b".
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      out.push_back(line.substr(start, bar - start));
    }
    out.push_back(line.substr(start));
    return out;
  };
  const std::vector<std::string> names = fields(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> values = fields(lines[i]);
    std::map<std::string, std::string> row;
    // Pairs by position: "user|database" over "naj_scram|naj" gives user=naj_scram, database=naj.
    // A short line leaves its last columns out of the map.
    for (size_t j = 0; j < names.size() && j < values.size(); ++j) row[names[j]] = values[j];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace e2e
