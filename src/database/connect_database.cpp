#include "database/connect_database.h"

#include <utility>

#include "base/log_escape.h"
#include "base/process_log.h"
#include "database/connection_pool.h"
#include "runtime/own_loop.h"

namespace naj {

namespace {

// The steps after taking dbLock. REQUIRES: dbLock held exclusively.
Task<Error> connectHoldingLock(const PropertyTable* table, std::shared_ptr<ConnectionPool>& db,
                               PoolBounds bounds) {
  // All four keys come from the one table, and are checked before anything
  // changes: a missing key leaves the current pool in use.
  DatabaseConfig config;
  if (Error error = readDatabaseConfig(table, &config)) co_return error;

  if (db) {
    logLine("Closing previous database connection");
    db->close();
  }
  // The host comes from the configuration file or the environment.
  logLine("Connecting to database: " + escapedForLog(config.host));
  // Creating a pool makes no connection and cannot fail; it is published
  // before the ping, so that after a failed ping later users connect anew.
  db =
      std::make_shared<ConnectionPool>(std::move(config), bounds.maxOpen, bounds.surplusIdleLinger);
  if (Error error = co_await db->ping(std::chrono::steady_clock::now() + bounds.checkWait)) {
    co_return error;
  }
  logLine("Connected to database");
  co_return Error();
}

}  // namespace

Error readDatabaseConfig(const PropertyTable* table, DatabaseConfig* out) {
  auto lookup = [table](std::string_view key) {
    return table != nullptr ? table->lookup(key) : nullptr;
  };
  const std::string* dbname = lookup("PTBASE");
  if (dbname == nullptr) return Error("Failed to read database name");
  const std::string* host = lookup("PGHOST");
  if (host == nullptr) return Error("Failed to read database host");
  const std::string* user = lookup("DBUSER");
  if (user == nullptr) return Error("Failed to read database user");
  const std::string* password = lookup("DBPASS");
  if (password == nullptr) return Error("Failed to read database pass");
  *out = DatabaseConfig{*user, *password, *host, *dbname};
  return Error();
}

Task<Error> connectDatabase(const Published<PropertyTable>& props,
                            std::shared_ptr<ConnectionPool>& db, DatabaseLock& dbLock,
                            PoolBounds bounds) {
  co_await dbLock.lockExclusive();
  // Let go on every way out, also when a fault unwinds through the run.
  struct Unlock {
    DatabaseLock& lock;
    ~Unlock() { lock.unlockExclusive(); }
  } unlock{dbLock};
  std::shared_ptr<const PropertyTable> table = props.load();
  co_return co_await connectHoldingLock(table.get(), db, bounds);
}

Error connectDatabaseFromThread(const Published<PropertyTable>& props,
                                std::shared_ptr<ConnectionPool>& db, DatabaseLock& dbLock,
                                const PoolBounds& bounds) {
  return runOnOwnLoop([&] { return connectDatabase(props, db, dbLock, bounds); });
}

}  // namespace naj
