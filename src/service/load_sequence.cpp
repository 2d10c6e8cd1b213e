/*
 * Runs the load steps one after another in a single coroutine, where each failure leaves through
 * co_return before the next step begins.
 */
#include "service/load_sequence.h"

#include <memory>
#include <utility>

#include "base/log_escape.h"
#include "base/process_log.h"
#include "catalog/catalog.h"

namespace naj {

Task<Error> runLoadSequence(const InputPaths& paths, Published<PropertyTable>& props,
                            Published<DriverSet>& driverMap, LoadSteps steps) {
  logLine("Loading config: " + escapedForLog(paths.configFile));
  std::shared_ptr<const PropertyTable> table;
  Error loadError = loadProperties(paths.configFile, &table);
  // Publishing comes before the error check, so a failed load replaces an earlier table with null
  // instead of leaving the old settings visible.
  props.publish(loadError ? nullptr : std::move(table));
  if (loadError) co_return loadError;

  if (Error error = loadDriverCatalog(paths.catalogDir, driverMap)) co_return error;

  if (steps.afterCatalog) {
    if (Error error = steps.afterCatalog()) co_return error;
  }

  // `steps` is a by-value parameter, so its closures stay in this coroutine's frame while the
  // database task is suspended.
  if (Error error = co_await steps.database()) {
    logLine("Failed to init database connection: " + error.message());
    co_return error;
  }
  co_return Error();
}

std::string startFailureLine(const Error& error) {
  return "Failed to initialize service: " + error.message();
}

}  // namespace naj
