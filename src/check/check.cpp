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
#include "catalog/driver_set.h"
#include "config/properties.h"
#include "database/connect_database.h"
#include "database/connection_pool.h"
#include "database/connection_settings.h"
#include "database/mgr_cert.h"
#include "runtime/own_loop.h"
#include "service/fixed_values.h"
#include "service/load_sequence.h"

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
  logLine(startFailureLine(error));
  printVerdict("FAIL: naj-download would not start: " + oneLine(error.message()));
  return 1;
}

std::string driverCount(std::size_t drivers) {
  return std::to_string(drivers) + (drivers == 1 ? " driver" : " drivers");
}

// The database step without a connection, which can still fail on a missing
// key, or on settings that no connection attempt could use. Sets `host` once
// the keys are there.
Task<Error> checkDatabaseSettings(const Published<PropertyTable>& props, std::string* host) {
  DatabaseConfig config;
  Error error = readDatabaseConfig(props.load().get(), &config);
  if (!error) {
    *host = config.host;
    ConnectionSettings settings;
    error = resolveConnectionSettings(config, processSettingsSources(), &settings);
  }
  co_return error;
}

}  // namespace

int runCheck(const CheckOptions& options) {
  // The service's own load sequence, on a loop of this thread's own as the
  // service's start runs it; the database step goes as far as the options
  // say.
  Published<PropertyTable> props;
  Published<DriverSet> driverMap;
  std::shared_ptr<ConnectionPool> db;
  DatabaseLock dbLock;
  std::string host;
  LoadSteps steps;
  if (options.connect) {
    steps.database = [&] { return connectDatabase(props, db, dbLock, kDbPoolBounds); };
  } else {
    steps.database = [&] { return checkDatabaseSettings(props, &host); };
  }
  if (Error error =
          runOnOwnLoop([&] { return runLoadSequence(options.paths, props, driverMap, steps); })) {
    return wouldNotStart(error);
  }

  // The paths come from the command line and the host and the address from
  // the files and the database: every one escaped, as the service's own
  // lines escape what comes from outside, so that the verdict stays one line.
  const std::string started =
      "OK: naj-download would start with " + escapedForLog(options.paths.configFile) + " and " +
      escapedForLog(options.paths.catalogDir) + " (" + driverCount(driverMap.load()->size()) + ")";
  if (!options.connect) {
    printVerdict(started + "; the database at " + escapedForLog(host) +
                 " was not contacted (--connect tries it)");
    return 0;
  }

  // The service would start; a failing certificate statement only makes
  // /download/mgrcert answer 500, with this line in the log.
  const WaitLimit limit{std::chrono::steady_clock::now() + mgrCertWait, nullptr};
  std::vector<std::string> row;
  if (Error error = runOnOwnLoop([&]() -> Task<Error> {
        co_return co_await db->queryRow(kMgrCertStatement, limit, 2, &row);
      })) {
    logCertificateFailure(error);
    printVerdict(started + ", but /download/mgrcert would answer 500: " + oneLine(error.message()));
    return 0;
  }
  printVerdict(started + "; the database answered and /download/mgrcert would name " +
               escapedForLog(row[0]));
  return 0;
}

}  // namespace naj
