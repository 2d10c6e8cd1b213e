/*
 * Runs a temporary PostgreSQL cluster for a test program through shell scripts and queries it as
 * superuser through libpq. Once registered, the gtest environment starts one server before the
 * first test, publishes it through testServer() and destroys it after the last. Registration
 * therefore has to come before RUN_ALL_TESTS(). Each exec() or queryValue() opens and closes its
 * own connection, so session settings and temporary tables don't carry over between calls.
 */
#include "postgres_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

constexpr char kBinDir[] = "/usr/lib/postgresql/15/bin";

std::string scriptPath(const char* name) {
  return std::string(NAJ_POSTGRES_FIXTURE_DIR) + "/" + name;
}

// Binds to loopback with port 0, which makes the kernel choose an unused port, then reads the
// choice back with getsockname(). The result is 0 when either call fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Makes one shell word of any text. A single quote can't be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Not owning; null until SetUp() succeeds and again from TearDown() on.
PostgresServer* sharedServer = nullptr;

class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!PostgresServer::unavailableReason().empty()) return;
    server_ = PostgresServer::startNew();
    sharedServer = server_.get();
    if (sharedServer != nullptr) {
      // Every connection of the code under test reaches the server's port
      // through the honoured PGPORT variable.
      ::setenv("PGPORT", std::to_string(sharedServer->port()).c_str(), 1);
    }
  }
  void TearDown() override {
    // Cleared before the server is destroyed, so testServer() can't return a dangling pointer.
    sharedServer = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<PostgresServer> server_;
};

}  // namespace

std::string PostgresServer::unavailableReason() {
  if (::access((std::string(kBinDir) + "/initdb").c_str(), X_OK) != 0) {
    return std::string("no initdb in ") + kBinDir;
  }
  // initdb refuses to run as root, so a root caller needs another account to run the server.
  if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
    return "running as root needs the postgres system user, which is missing";
  }
  return std::string();
}

std::unique_ptr<PostgresServer> PostgresServer::startNew() {
  char pattern[] = "/tmp/naj-pg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  // The server runs as the postgres user, which must reach the folders.
  ::chmod(pattern, 0755);
  // The constructor is private, so std::make_unique can't be used here.
  std::unique_ptr<PostgresServer> server(new PostgresServer());
  server->root_ = pattern;
  server->dataDir_ = server->root_ + "/data";
  server->socketDir_ = server->root_ + "/socket";
  server->port_ = freePort();
  // On failure the destructor still runs the stop script and removes the folder.
  if (!server->start()) return nullptr;
  return server;
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool PostgresServer::start() {
  std::string command = shellQuoted(scriptPath("start-postgres.sh")) + " " + shellQuoted(dataDir_) +
                        " " + std::to_string(port_) + " " + shellQuoted(socketDir_);
  // Blocks until the script exits; 0 means it ran and reported success.
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << "start-postgres.sh failed";
  return status == 0;
}

bool PostgresServer::stop() {
  std::string command = shellQuoted(scriptPath("stop-postgres.sh")) + " " + shellQuoted(dataDir_);
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << "stop-postgres.sh failed";
  return status == 0;
}

// The caller must PQfinish() the result, even after a failed connection, which is recorded as a
// test failure but still returned.
PGconn* PostgresServer::adminConnect(const std::string& dbname) const {
  std::string port = std::to_string(port_);
  const char* keywords[] = {"host", "port", "user", "dbname", nullptr};
  // libpq takes a host that begins with a slash as a Unix socket directory.
  const char* values[] = {socketDir_.c_str(), port.c_str(), "postgres", dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return conn;
}

void PostgresServer::exec(const std::string& sql, const std::string& dbname) const {
  PGconn* conn = adminConnect(dbname);
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
}

// No rows count as a failure and give an empty string; an SQL NULL also gives an empty string, but
// without a failure.
std::string PostgresServer::queryValue(const std::string& sql, const std::string& dbname) const {
  PGconn* conn = adminConnect(dbname);
  PGresult* result = PQexec(conn, sql.c_str());
  std::string value;
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
    value = PQgetvalue(result, 0, 0);
  } else {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
  }
  PQclear(result);
  PQfinish(conn);
  return value;
}

PostgresServer* testServer() { return sharedServer; }

// gtest takes ownership of the environment and deletes it.
void registerPostgresEnvironment() {
  ::testing::AddGlobalTestEnvironment(new PostgresEnvironment());
}
