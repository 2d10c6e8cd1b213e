#include "check/check.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log_escape.h"
#include "base/process_log.h"
#include "base/published.h"
#include "catalog/catalog.h"
#include "catalog/driver_set.h"
#include "config/properties.h"
#include "database/connect_database.h"
#include "database/connection_pool.h"
#include "database/connection_settings.h"
#include "database/mgr_cert.h"
#include "runtime/own_loop.h"
#include "service/fixed_values.h"

namespace naj {

namespace {

// An error text on one line (a circular-reference error spans several).
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void printVerdict(const std::string& verdict) {
  std::string line = verdict + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The start would end here: the service's fatal line, then the verdict.
int wouldNotStart(const Error& error) {
  logLine("Failed to initialize service: " + error.message());
  printVerdict("FAIL: naj-download would not start: " + oneLine(error.message()));
  return 1;
}

std::string driverCount(std::size_t drivers) {
  return std::to_string(drivers) + (drivers == 1 ? " driver" : " drivers");
}

}  // namespace

int runCheck(const CheckOptions& options) {
  // The same steps, in the same order and with the same lines, as the
  // service's start-up load (service::reloadConfig).
  // The paths come from the command line and the host and the address from
  // the files and the database: every one escaped, as the service's own
  // lines escape what comes from outside, so each line stays one line.
  const std::string configPath = escapedForLog(options.configPath);
  const std::string catalogDir = escapedForLog(options.catalogDir);
  logLine("Loading config: " + configPath);
  std::shared_ptr<const PropertyTable> table;
  if (Error error = loadProperties(options.configPath, &table)) return wouldNotStart(error);

  Published<DriverSet> driverMap;
  if (Error error = scanCatalog(options.catalogDir, driverMap)) return wouldNotStart(error);
  const std::size_t drivers = driverMap.load()->size();
  const std::string started = "OK: naj-download would start with " + configPath + " and " +
                              catalogDir + " (" + driverCount(drivers) + ")";

  if (!options.connect) {
    // Without a connection the database step can still fail on a missing
    // key, or on settings that no connection attempt could use.
    DatabaseConfig config;
    Error error = readDatabaseConfig(table.get(), &config);
    if (!error) {
      ConnectionSettings settings;
      error = resolveConnectionSettings(config, processSettingsSources(), &settings);
    }
    if (error) {
      logLine("Failed to init database connection: " + error.message());
      return wouldNotStart(error);
    }
    printVerdict(started + "; the database at " + escapedForLog(config.host) +
                 " was not contacted (--connect tries it)");
    return 0;
  }

  std::shared_ptr<ConnectionPool> db;
  DatabaseLock dbLock;
  if (Error error = connectDatabaseFromThread(
          Published<PropertyTable>(table), db, dbLock,
          PoolBounds{kDbMaxOpenConnections, kDbSurplusIdleLinger, kDbCheckWait})) {
    logLine("Failed to init database connection: " + error.message());
    return wouldNotStart(error);
  }

  // The service would start; a failing certificate statement only makes
  // /download/mgrcert answer 500, with this line in the log.
  const WaitLimit limit{std::chrono::steady_clock::now() + mgrCertWait, nullptr};
  std::vector<std::string> row;
  if (Error error = runOnOwnLoop([&]() -> Task<Error> {
        co_return co_await db->queryRow(kMgrCertStatement, limit, 2, &row);
      })) {
    logLine("Error retrieving certificate information: " + error.message());
    printVerdict(started + ", but /download/mgrcert would answer 500: " + oneLine(error.message()));
    return 0;
  }
  printVerdict(started + "; the database answered and /download/mgrcert would name " +
               escapedForLog(row[0]));
  return 0;
}

}  // namespace naj
