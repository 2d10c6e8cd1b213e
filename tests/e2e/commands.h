#pragma once

// Other programs run to their end by the tests and by the harness (psql,
// curl, the fixture scripts), and the start of the service's own process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct CommandResult {
  int status = -1;  // wait status
  std::string out;
  std::string err;
  int exitCode() const;  // -1 when the program did not exit normally
};

// Runs a program to its end (with the harness's environment plus `env`, each
// "NAME=value") and collects both outputs.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// The harness's environment without the PostgreSQL client variables (a
// developer's PGHOST or PGPORT must not steer the service) and without the
// socket of a service manager that runs the tests (the service would report
// to it), plus `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

// Forks and executes argv with stdout and stderr sent to the given files.
// `passed` descriptors reach the program as a service manager hands over
// sockets: as descriptors 3, 4, ..., with LISTEN_FDS counting them and
// LISTEN_PID naming the new process.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& stdoutPath, const std::string& stderrPath,
            const std::vector<int>& passed = {});

// "exited with status 1", "killed by signal 9 (Killed)".
std::string describeWaitStatus(int waitStatus);

}  // namespace e2e
