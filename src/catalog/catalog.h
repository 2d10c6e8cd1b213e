#pragma once

#include <string>

#include "base/error.h"
#include "base/published.h"
#include "catalog/driver_set.h"

// Scans the catalog directory `catalogDir` (given with its trailing "/"):
// logs "Loading drivers from <dir>", decodes every entry whose name ends in
// ".xml" in byte order of names, logs each accepted and rejected file, then
// publishes the new set into `driverMap` and logs "Read <n> drivers". Fails
// only when the directory cannot be listed; `driverMap` is then unchanged.
// REQUIRES: scans never overlap (the reload sequence runs them one by one).
Error loadDriverCatalog(const std::string& catalogDir, Published<DriverSet>& driverMap);

// Reads the catalog file `catalogDir` + "/" + `entryName` and, when it names a
// file, logs "Adding driver ..." and adds the name to `set`.
Error parseCatalogFile(const std::string& catalogDir, const std::string& entryName, DriverSet& set);
