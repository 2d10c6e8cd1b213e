#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixed_values.h"

namespace e2e {

// How a process ended, comparable in expectations: EXPECT_EQ(status, exitedWith(1)).
struct ExitStatus {
  int waitStatus = 0;
  bool operator==(const ExitStatus& other) const { return waitStatus == other.waitStatus; }
};
ExitStatus exitedWith(int code);
ExitStatus killedBy(int signalNumber);
void PrintTo(const ExitStatus& status, std::ostream* os);

struct ServiceOptions {
  std::vector<std::string> arguments = {};    // command-line arguments after the program name
  std::vector<std::string> environment = {};  // extra "NAME=value" entries
  std::string binary = "";  // the program to run; empty for the build's naj-download
  // A command that runs the program in its place, before the program's path
  // (for example {"taskset", "-c", "0"}); it must exec the program, so that
  // the process waited for and signalled is the service itself.
  std::vector<std::string> prefix = {};
  // When not 0, the harness kills the process once its resident memory
  // passes this (checked whenever it asks whether the process still runs),
  // for a case in which a fault would make it grow without end.
  size_t maxResidentBytes = 0;
  // Descriptors handed over as a service manager hands sockets (see spawn()).
  std::vector<int> passed = {};
};

// One run of build/naj-download with standard output and standard error
// captured to files. The destructor kills a process that is still running
// and fails the test if either stream holds a sanitizer report.
class Service {
 public:
  Service() = default;
  explicit Service(ServiceOptions options) : options_(std::move(options)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Starts the process and waits until it has logged "Listerning on
  // 127.0.0.1:50502" and the port accepts connections.
  ::testing::AssertionResult start(Duration timeout = 20s);
  // Starts the process without waiting for anything (for failing starts).
  void launch();

  // Waits for the process to end; fails (with the logs) when it does not
  // within the timeout.
  ::testing::AssertionResult waitForExit(ExitStatus expected, Duration timeout = 20s);
  // True while the process has not ended.
  bool running();
  void signal(int signalNumber);
  pid_t pid() const { return pid_; }

  // Standard error as written so far.
  std::string processLog() const;
  // The messages of the process log: each line without its
  // "YYYY/MM/DD HH:MM:SS " prefix (a line without such a prefix is kept whole).
  std::vector<std::string> logMessages() const;
  // Standard output (the request log) as written so far.
  std::string requestLog() const;
  std::vector<std::string> requestLogLines() const;

  // Waits until a process-log message contains `text`; fails with the log.
  ::testing::AssertionResult waitForLogLine(std::string_view text, Duration timeout = 10s) const;
  // Waits until the request log holds at least `count` lines.
  ::testing::AssertionResult waitForRequestLogLines(size_t count, Duration timeout = 10s) const;
  // Waits until the process log holds at least `count` messages containing `text`.
  ::testing::AssertionResult waitForLogCount(std::string_view text, size_t count,
                                             Duration timeout = 10s) const;

 private:
  ServiceOptions options_;
  pid_t pid_ = -1;
  int waitStatus_ = 0;
  bool reaped_ = false;
  std::string watchdog_;  // why the harness killed the process, if it did
  std::string stdoutPath_;
  std::string stderrPath_;
};

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool portAccepts(int port = kPort);

// "Serving with N event loops" (one: "loop"), the line the service logs at
// start for its loops.
std::string servingLine(int loops);
// The loops of a service started from this process: as many as the CPU
// this process is given, whose cores and cgroups the service inherits (their
// reading has unit tests of its own), or with `cores` of its cores only
// (taskset) when above 0.
int loopsOfAServiceStartedHere(int cores = 0);
// The threads of process `pid` named "http loop N".
int eventLoopThreads(pid_t pid);
// Whether process `pid` has its `loops` threads named "http loop N" and its
// "watch loop", each blocked in epoll_wait(2): every loop has started and
// made its first allocations (its coroutine, and with it the thread's malloc
// arena). A service that start() has just seen listening has not always got
// that far, since its port accepts as soon as listen(2) returns, before the
// threads of its loops run.
bool loopsWaitForEvents(pid_t pid, int loops);

// The process-log message of a line: the line without its time prefix.
// Returns nullopt when the line has no valid "YYYY/MM/DD HH:MM:SS " prefix.
std::optional<std::string> stripLogTime(std::string_view line);

}  // namespace e2e
