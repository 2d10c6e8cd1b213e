#pragma once

// Other programs run to their end by the tests and by the harness (psql,
// curl, the fixture scripts), and the start of the service's own process.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fixed_values.h"

namespace e2e {

// Bounds on a program that would block for ever or grow without end if a
// fault came back (reading a FIFO or /dev/zero, say): past either, the
// harness kills it, so that the test fails instead of hanging or taking the
// machine's memory. Zero: no bound.
struct Watchdog {
  Duration timeout{0};
  size_t maxResidentBytes = 0;
};
// A bound for such programs: far above what they take when they work.
inline constexpr Watchdog kWatchdog{20s, size_t{512} << 20};

struct CommandResult {
  int status = -1;  // wait status
  std::string out;
  std::string err;
  std::string watchdog;  // why the watchdog killed the program; empty when it ended by itself
  int exitCode() const;  // -1 when the program did not exit normally
};

// Runs a program to its end (with the harness's environment plus `env`, each
// "NAME=value") and collects both outputs. With a watchdog, the program is
// killed past its bounds.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, const Watchdog& watchdog = {});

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
