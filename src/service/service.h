#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/published.h"
#include "catalog/driver_set.h"
#include "config/properties.h"
#include "config/watcher.h"
#include "database/connection_pool.h"
#include "database/database_lock.h"
#include "http/handler.h"
#include "pipeline/router.h"
#include "runtime/task.h"
#include "service/input_paths.h"

namespace naj {

// The one record of the running system. main() creates it with the fixed
// paths and every other field empty; it lives until the process ends and is
// shared by all threads.
struct service {
  explicit service(InputPaths inputs) : paths(std::move(inputs)) {}

  // What it reads: the configuration file, the catalog and the driver
  // directory. Set at construction, never changed; read by every load and
  // by the driver route.
  const InputPaths paths;
  // Written once, by the first run of reloadConfig before it starts the watch
  // loop; read by the watch loop, the only taker of its changes.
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
  // The load sequence (service/load_sequence.h) on the record's paths and
  // fields: configuration, catalog, watcher and watch loop (first run only),
  // database. Runs on a loop: at start on one of the main thread's own
  // (init), afterwards on the watch loop, one run at a time.
  Task<Error> reloadConfig();
  // On the calling thread, which is not an event loop (tests of the record).
  Error initDbConnection();
  // The same on the calling coroutine's loop: a request's, or a reload's.
  Task<Error> initDbConnectionOnLoop();
  // Runs the load sequence for a write to a watched file, on the watch loop;
  // a failure ends the process.
  Task<> onFileModified(std::string name);
  void setupRouter();
  Task<> getMgrCert(AnswerWriter& writer, Request& request);
  Task<> getDriverFile(AnswerWriter& writer, Request& request);

 private:
  // The first run's step between catalog and database: creates the watcher
  // and stores it in `watcher`, starts the watch loop, then watches the
  // configuration file (a failure there is ignored: the file is simply not
  // watched) and the catalog directory. The first failure ends it.
  Error startWatching();
  // Starts the watch loop's thread (first run of reloadConfig): an event loop
  // of its own with the watcher's descriptor in its set. Fails with the
  // loop's error.
  Error startWatchLoop();
};

}  // namespace naj
