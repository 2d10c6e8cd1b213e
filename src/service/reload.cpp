// The load sequence and what one write event runs.
#include <string>
#include <utility>

#include "base/log_escape.h"
#include "base/process_log.h"
#include "catalog/catalog.h"
#include "service/fixed_values.h"
#include "service/notify.h"
#include "service/service.h"

namespace naj {

Task<Error> service::reloadConfig() {
  logLine("Loading config: " + escapedForLog(paths.configFile));
  std::shared_ptr<const PropertyTable> table;
  Error loadError = loadProperties(paths.configFile, &table);
  props.publish(loadError ? nullptr : std::move(table));
  if (loadError) co_return loadError;

  if (Error error = loadDriverCatalog()) co_return error;

  if (!watcher) {
    std::unique_ptr<Watcher> created;
    if (Error error = Watcher::create(&created)) co_return error;
    watcher = std::move(created);
    if (Error error = startWatchLoop()) co_return error;
    // A configuration file that cannot be watched is simply not watched.
    (void)watcher->add(paths.configFile, kWatchMask);
    if (Error error = watcher->add(paths.catalogDir, kWatchMask)) co_return error;
  }

  // The database step on this run's loop.
  if (Error error = co_await initDbConnectionOnLoop()) {
    logLine("Failed to init database connection: " + error.message());
    co_return error;
  }
  co_return Error();
}

Task<> service::onFileModified(std::string name) {
  // The name is the watched path and an entry name as inotify reports it:
  // any bytes but "/" and NUL.
  logLine("File modified: " + escapedForLog(name));
  const bool matches = name == paths.configFile || isCatalogFilePath(paths.catalogDir, name);
  if (!matches) co_return;
  notifyReloading(name);
  if (Error error = co_await reloadConfig())
    logFatal("Failed to reload config: " + error.message());
  notifyReloaded(driverMap.load()->size());
}

}  // namespace naj
