#pragma once

#include "service/input_paths.h"

namespace naj {

// What naj-download-check looks at: the files the service would read at
// start, and whether to try the database as well.
struct CheckOptions {
  InputPaths paths;      // the configuration file and the catalog directory (the
                         // driver directory is not read by a load)
  bool connect = false;  // also connect, ping and run the certificate statement
};

// Runs the service's start-up load on the given files with the service's
// own code: its load sequence (service/load_sequence.h) on a loop of this
// thread's own, as the service's start runs it, reading the configuration
// file and scanning the catalog; for the database step the four database
// keys and the connection settings they give with this process's
// environment, and with `connect` the database connection, followed by the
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
