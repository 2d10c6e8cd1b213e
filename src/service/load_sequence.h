#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/published.h"
#include "catalog/driver_set.h"
#include "config/properties.h"
#include "runtime/task.h"
#include "service/input_paths.h"

namespace naj {

// The two steps in which the runs of the load sequence differ.
struct LoadSteps {
  // After the catalog, before the database: the service's first run creates
  // its watcher, starts the watch loop and adds the watches there. May be
  // empty.
  std::function<Error()> afterCatalog;
  // The database step: the service opens a new pool (initDbConnection);
  // naj-download-check opens one too, or only checks the settings it would
  // open it with.
  std::function<Task<Error>()> database;
};

// The load sequence of the service's start and of every reload, which
// naj-download-check runs on the files it is given:
//   1. logs "Loading config: <file>" and loads the configuration file
//      (config/properties.h), publishing its table into `props`, or no table
//      when the load failed;
//   2. scans the catalog directory into `driverMap` (catalog/catalog.h);
//   3. runs steps.afterCatalog;
//   4. runs steps.database, and logs its failure as "Failed to init database
//      connection: <error>".
// The first failing step ends the sequence with its error, unchanged, and
// the steps after it do not run. The configuration file's path goes into its
// line escaped by the log's rule (base/log_escape.h). Only the database step
// waits, on the calling coroutine's loop. `paths`, `props` and `driverMap`
// are the caller's and outlive the run: the service record's, or the
// checker's, which live as long as its loop.
Task<Error> runLoadSequence(const InputPaths& paths, Published<PropertyTable>& props,
                            Published<DriverSet>& driverMap, LoadSteps steps);

// The line that ends a start whose load failed: "Failed to initialize
// service: <error>". main ends the process with it; naj-download-check
// writes it for a start that would fail.
std::string startFailureLine(const Error& error);

}  // namespace naj
