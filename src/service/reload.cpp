// The service's run of the load sequence and what one write event runs.
#include <string>
#include <utility>

#include "base/log_escape.h"
#include "base/process_log.h"
#include "catalog/catalog.h"
#include "service/fixed_values.h"
#include "service/load_sequence.h"
#include "service/notify.h"
#include "service/service.h"

namespace naj {

// Both steps refer to the record, which outlives every run.
Task<Error> service::reloadConfig() {
  return runLoadSequence(paths, props, driverMap,
                         LoadSteps{[this] { return watcher ? Error() : startWatching(); },
                                   [this] { return initDbConnectionOnLoop(); }});
}

Error service::startWatching() {
  std::unique_ptr<Watcher> created;
  if (Error error = Watcher::create(&created)) return error;
  watcher = std::move(created);
  if (Error error = startWatchLoop()) return error;
  // A configuration file that cannot be watched is simply not watched.
  (void)watcher->add(paths.configFile, kWatchMask);
  return watcher->add(paths.catalogDir, kWatchMask);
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
