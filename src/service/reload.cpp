// The load sequence and the watch loop that reruns it.
#include <sys/inotify.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "base/log_escape.h"
#include "base/process_log.h"
#include "catalog/catalog.h"
#include "service/fixed_values.h"
#include "service/notify.h"
#include "service/service.h"

namespace naj {

Error service::reloadConfig() {
  logLine(std::string("Loading config: ") + kConfigPath);
  std::shared_ptr<const PropertyTable> table;
  Error loadError = loadProperties(kConfigPath, &table);
  props.publish(loadError ? nullptr : std::move(table));
  if (loadError) return loadError;

  if (Error error = loadDriverCatalog()) return error;

  if (!watcher) {
    std::unique_ptr<Watcher> created;
    if (Error error = Watcher::create(&created)) return error;
    watcher = std::move(created);
    startWatchLoop();
    // A configuration file that cannot be watched is simply not watched.
    (void)watcher->add(kConfigPath, kWatchMask);
    if (Error error = watcher->add(kCatalogDir, kWatchMask)) return error;
  }

  if (Error error = initDbConnection()) {
    logLine("Failed to init database connection: " + error.message());
    return error;
  }
  return Error();
}

namespace {

// Ends the process with the failed reload's line for a fault that escaped
// a reload. A fault's text may come from anywhere, so it is escaped like any
// text from outside; when even that finds no memory (the fault may well be
// that memory ran out), a fixed line built on the stack takes its place.
[[noreturn]] void endWithReloadFault(const char* what) noexcept {
  // A plain text (printable ASCII that the rule leaves as it is, as
  // "std::bad_alloc") goes out from the stack, without allocating.
  std::string_view text(what);
  if (text.size() < 400 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      })) {
    char message[512];
    std::snprintf(message, sizeof message, "Failed to reload config: %s", what);
    logFatal(message);
  }
  try {
    logFatal("Failed to reload config: " + escapedForLog(what));
  } catch (...) {
    logFatal("Failed to reload config: no memory left to describe the fault");
  }
}

}  // namespace

void service::onFileModified(const std::string& name) {
  // The name is the watched path and an entry name as inotify reports it:
  // any bytes but "/" and NUL.
  logLine("File modified: " + escapedForLog(name));
  const bool matches = name == kConfigPath || isCatalogFilePath(kCatalogDir, name);
  if (!matches) return;
  notifyReloading(name);
  if (Error error = reloadConfig()) logFatal("Failed to reload config: " + error.message());
  notifyReloaded(driverMap.load()->size());
}

void service::startWatchLoop() {
  // The loop lives as long as the process; it owns no state of its own. A
  // fault that escapes a reload ends the process as a failed reload does,
  // rather than through std::terminate.
  std::thread([this] {
    try {
      WatchItem item;
      while (watcher->next(&item)) {
        if (item.isError) {
          logLine("Error file monitoring: " + item.error.message());
        } else if (item.mask & IN_MODIFY) {
          onFileModified(item.name);
        }
      }
    } catch (const std::exception& fault) {
      endWithReloadFault(fault.what());
    } catch (...) {
      endWithReloadFault("unknown fault");
    }
  }).detach();
}

}  // namespace naj
