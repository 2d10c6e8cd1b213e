#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/published.h"
#include "catalog/driver_set.h"
#include "config/properties.h"
#include "config/watcher.h"
#include "database/connection_pool.h"
#include "database/database_lock.h"
#include "http/handler.h"
#include "pipeline/router.h"

namespace naj {

// The one record of the running system. main() creates it with every field
// empty; it lives until the process ends and is shared by all threads.
struct service {
  // Written once, by the first successful reloadConfig; read by the watch loop.
  std::unique_ptr<Watcher> watcher;
  // Written once, by init before serving starts; read by the event loops.
  std::unique_ptr<Router> router;
  // Written by every reloadConfig (empty after a failed load); read by
  // initDbConnection, which takes the reference once, holding dbLock.
  Published<PropertyTable> props;
  // Written by initDbConnection holding dbLock exclusively; read by
  // getMgrCert holding dbLock shared, only while it copies the handle.
  std::shared_ptr<ConnectionPool> db;
  // Waited for on the loops, so that a certificate request waiting for a
  // reload holds no thread and gives up at its limit.
  DatabaseLock dbLock;
  // Written by every successful catalog scan; read once per download request.
  Published<DriverSet> driverMap;

  // Builds the router, runs the first load sequence and registers the routes.
  Error init();
  // The load sequence: configuration, catalog, watcher (first run only),
  // database. Runs on the main thread at start and on the watch loop's thread
  // afterwards.
  Error reloadConfig();
  // On the calling thread (start-up, reloads), which is not an event loop.
  Error initDbConnection();
  // The same for a request on its loop.
  Task<Error> initDbConnectionOnLoop();
  Error loadDriverCatalog();
  // Runs the load sequence for a write to a watched file; a failure ends the
  // process.
  void onFileModified(const std::string& name);
  void setupRouter();
  Task<> getMgrCert(ResponseWriter& writer, Request& request);
  Task<> getDriverFile(ResponseWriter& writer, Request& request);

 private:
  void startWatchLoop();
};

}  // namespace naj
