#pragma once

#include <string>

#include "service/fixed_values.h"

namespace naj {

// The files and folders the service reads, handed to the service record and
// to the load sequence rather than named inside them, so that
// naj-download-check and the tests can give others. The service itself is
// given the fixed ones (fixedInputPaths).
struct InputPaths {
  std::string configFile;  // the configuration file
  std::string catalogDir;  // the catalog directory, ending in "/"
  std::string driverDir;   // the driver directory, ending in "/"
};

// The service's own paths: the fixed values.
inline InputPaths fixedInputPaths() { return {kConfigPath, kCatalogDir, kDriverDir}; }

}  // namespace naj
