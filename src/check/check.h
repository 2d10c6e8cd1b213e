#pragma once

#include <string>

namespace naj {

// What naj-download-check looks at: the files the service would read at
// start, and whether to try the database as well.
struct CheckOptions {
  std::string configPath;  // the configuration file
  std::string catalogDir;  // the catalog directory, ending in "/"
  bool connect = false;    // also connect, ping and run the certificate statement
};

// Runs the service's start-up load on the given files with the service's
// own code: the configuration file, the catalog scan, the four database
// keys and the connection settings they give with this process's
// environment, and with `connect` the database connection and the
// certificate statement under the service's time limit. Writes to standard
// error the process-log lines the service would write for these files, and
// to standard output one line with the verdict; every text from outside in
// them (the paths given, names and values from the files, the database's
// host, texts and address) is escaped by the log's rule (base/log_escape.h).
// Writes no file, and never the configured password (the configuration
// reader hides it itself). Returns the exit status: 0 when the service would
// start with these files, 1 when it would not.
int runCheck(const CheckOptions& options);

}  // namespace naj
