#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/published.h"
#include "catalog/driver_set.h"

namespace naj {

// Whether an entry of the catalog directory is a catalog file: its name has
// the extension ".xml", the name from its last "." on, compared byte for byte,
// so ".xml" itself counts and "A.XML" or "a.xml.bak" do not.
bool isCatalogFileName(std::string_view entryName);

// Whether `path` names a catalog file of `catalogDir` (given with its trailing
// "/"): it starts with `catalogDir` and the rest is a catalog file name, not a
// path into a subdirectory.
bool isCatalogFilePath(std::string_view catalogDir, std::string_view path);

// The catalog scan, the load sequence's catalog step. Scans the catalog
// directory `catalogDir` (given with its trailing "/"):
// logs "Loading drivers from <dir>", decodes every entry whose name ends in
// ".xml" in byte order of names, logs each accepted and rejected file, then
// publishes the new set into `driverMap` and logs "Read <n> drivers". The
// directory's own path, the names in it and the texts of the files are
// escaped by the log's rule (base/log_escape.h) wherever they go into a log
// line or an error (the checker takes the path from its command line). Fails
// only when the directory cannot be listed ("open <dir>: ...", "readdir
// <dir>: ..." or "lstat <dir>/<name>: ..."); `driverMap` is then unchanged
// and nothing more is logged.
// REQUIRES: scans never overlap (the reload sequence runs them one by one).
Error loadDriverCatalog(const std::string& catalogDir, Published<DriverSet>& driverMap);

}  // namespace naj
