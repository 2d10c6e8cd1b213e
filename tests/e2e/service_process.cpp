/*
 * Runs the service binary as a child process and lets a test judge it from outside: by its wait
 * status, by the two files that take its output, by a connection to its port and by its threads
 * under /proc. launch() sets the pid and the log paths that the other members read. running() is
 * the one place, besides the destructor, that reaps the child, and start() and waitForExit() poll
 * it. The log waits only reread the files, so they can be const.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands.h"
#include "files.h"
#include "harness_fault.h"
#include "service/cpu_allowance.h"
#include "support/resident_memory.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Calls `visit(name, folder)` for each thread of `pid`: its name (comm) and
// its folder below /proc/<pid>/task.
template <typename Visit>
void forEachThread(pid_t pid, Visit visit) {
  // With the error_code overload, a task folder that cannot be opened gives an empty range: a pid
  // that is gone means no visits, not an exception.
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // A thread may end after it was listed; its name then reads as empty, which matches no name
    // the callers look for.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    visit(name, task.path());
  }
}

}  // namespace

// Builds the raw status that waitpid() stores: the exit code in the second byte, the signal in the
// low seven bits. exitedWith(1) is 256 and killedBy(9) is 9.
ExitStatus exitedWith(int code) { return ExitStatus{(code & 0xff) << 8}; }
ExitStatus killedBy(int signalNumber) { return ExitStatus{signalNumber & 0x7f}; }
void PrintTo(const ExitStatus& status, std::ostream* os) {
  *os << describeWaitStatus(status.waitStatus);
}

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) harnessFault("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is an answer, false, while a failure to get a socket at all is a fault of
  // the harness.
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// Only the shape is checked, so "9999/99/99 99:99:99 " passes too. A line of just those 20
// characters gives an empty message, which differs from nullopt.
std::optional<std::string> stripLogTime(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS "
  static constexpr std::string_view kPattern = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kPattern.size()) return std::nullopt;
  for (size_t i = 0; i < kPattern.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : line[i] != kPattern[i]) return std::nullopt;
  }
  return std::string(line.substr(kPattern.size()));
}

Service::~Service() {
  // Kills and reaps a child that still runs, so that it writes nothing more by the time its logs
  // are read below.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &waitStatus_, 0);
    reaped_ = true;
  }
  // Runs for a child that ended by itself as well. A destructor has no result to return, so a
  // finding is added as a test failure; one is enough, since it prints both logs.
  if (pid_ > 0) {
    std::string all = processLog() + requestLog();
    for (std::string_view marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                    "ERROR: LeakSanitizer", "runtime error:"}) {
      if (containsText(all, marker)) {
        ADD_FAILURE() << "the service reported a sanitizer finding:\n" << all;
        break;
      }
    }
  }
}

void Service::launch() {
  stdoutPath_ = uniqueScratchPath("service.out");
  stderrPath_ = uniqueScratchPath("service.err");
  std::vector<std::string> argv = options_.prefix;
  argv.push_back(options_.binary.empty() ? NAJ_BINARY_PATH : options_.binary);
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  pid_ = spawn(argv, childEnvironment(options_.environment), stdoutPath_, stderrPath_,
               options_.passed);
  reaped_ = false;
  watchdog_.clear();
}

::testing::AssertionResult Service::start(Duration timeout) {
  launch();
  std::string listening = std::string("Listerning on ") + kAddress;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Asked first in each round, so a child that dies early is reported at once with its status
    // instead of at the deadline.
    if (!running()) {
      return ::testing::AssertionFailure()
             << (options_.binary.empty() ? NAJ_BINARY_PATH : options_.binary) << " "
             << describeWaitStatus(waitStatus_) << (watchdog_.empty() ? "" : " (" + watchdog_ + ")")
             << " before listening (127: it could not be run); process log:\n"
             << processLog();
    }
    bool logged = false;
    for (const std::string& message : logMessages()) logged = logged || message == listening;
    // Both are needed: another process could be answering on the port, and only the line in this
    // child's own log ties the listening to it.
    if (logged && portAccepts()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure()
         << "the service did not listen within " << timeout.count() << " ms; process log:\n"
         << processLog();
}

bool Service::running() {
  if (pid_ <= 0) return false;
  // Once reaped, the pid may be given to another process, so it is neither waited for nor measured
  // again.
  if (reaped_) return false;
  pid_t done = ::waitpid(pid_, &waitStatus_, WNOHANG);
  if (done == pid_) reaped_ = true;
  // A bound of 0 turns the check off. The non-empty text makes the kill happen once and later
  // explains the bare SIGKILL status. This call still returns true; a later one reaps the child.
  if (!reaped_ && watchdog_.empty() && options_.maxResidentBytes > 0 &&
      residentBytes(pid_) > options_.maxResidentBytes) {
    watchdog_ = "the harness killed it: it grew past " +
                std::to_string(options_.maxResidentBytes >> 20) + " MiB";
    ::kill(pid_, SIGKILL);
  }
  return !reaped_;
}

::testing::AssertionResult Service::waitForExit(ExitStatus expected, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "the service still runs after " << timeout.count() << " ms; process log:\n"
             << processLog();
    }
    std::this_thread::sleep_for(10ms);
  }
  if (waitStatus_ != expected.waitStatus) {
    return ::testing::AssertionFailure()
           << "the service " << describeWaitStatus(waitStatus_) << ", expected "
           << describeWaitStatus(expected.waitStatus)
           << (watchdog_.empty() ? "" : " (" + watchdog_ + ")") << "; process log:\n"
           << processLog();
  }
  return ::testing::AssertionSuccess();
}

void Service::signal(int signalNumber) {
  // A reaped pid could by now belong to a stranger, so no signal is sent to it.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signalNumber);
}

std::string Service::processLog() const { return readFile(stderrPath_); }
std::string Service::requestLog() const { return readFile(stdoutPath_); }

std::vector<std::string> Service::logMessages() const {
  std::vector<std::string> messages;
  for (const std::string& line : splitLines(processLog())) {
    std::optional<std::string> message = stripLogTime(line);
    // A line without a time, such as sanitizer output, is kept whole, so it still shows up in
    // comparisons and counts.
    messages.push_back(message ? *message : line);
  }
  return messages;
}

std::vector<std::string> Service::requestLogLines() const { return splitLines(requestLog()); }

::testing::AssertionResult Service::waitForLogCount(std::string_view text, size_t count,
                                                    Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t found = 0;
    // Counts lines, not occurrences, and matches substrings: "Read 2" would also count "Read 23
    // drivers".
    for (const std::string& message : logMessages()) found += containsText(message, text);
    if (found >= count) return ::testing::AssertionSuccess();
    // Checked after the count, so a timeout of 0 ms still looks at the log once.
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "expected " << count << " process-log line(s) containing \"" << text << "\", found "
             << found << "; process log:\n"
             << processLog();
    }
    std::this_thread::sleep_for(10ms);
  }
}

::testing::AssertionResult Service::waitForLogLine(std::string_view text, Duration timeout) const {
  return waitForLogCount(text, 1, timeout);
}

::testing::AssertionResult Service::waitForRequestLogLines(size_t count, Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines = requestLogLines();
    if (lines.size() >= count) return ::testing::AssertionSuccess();
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "expected " << count << " request-log line(s); request log:\n"
             << requestLog();
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string servingLine(int loops) {
  return "Serving with " + std::to_string(loops) + (loops == 1 ? " event loop" : " event loops");
}

int loopsOfAServiceStartedHere(int cores) {
  // Without a core count, everything is taken from the test's own process; with one, only the
  // cgroup limit is.
  if (cores <= 0) return naj::eventLoopsForThisProcess("/proc/self");
  return naj::eventLoopCount(cores, naj::cgroupCpuLimit("/proc/self"));
}

int eventLoopThreads(pid_t pid) {
  int count = 0;
  forEachThread(pid, [&](const std::string& name, const std::filesystem::path&) {
    count += name.starts_with("http loop ");
  });
  return count;
}

// True only if each loop thread was blocked in epoll when its entry was read. The threads are read
// one after another, not at a single instant.
bool loopsWaitForEvents(pid_t pid, int loops) {
  int waitingHttpLoops = 0;
  bool watchLoopWaits = false;
  bool allWait = true;
  forEachThread(pid, [&](const std::string& name, const std::filesystem::path& folder) {
    const bool httpLoop = name.starts_with("http loop ");
    if (!httpLoop && name != "watch loop") return;
    // The number of the system call the thread is blocked in, or "running".
    std::ifstream syscall(folder / "syscall");
    // A thread that is running, or whose file cannot be read, yields no matching number and so
    // counts as not waiting.
    std::string number;
    syscall >> number;
    bool waits = number == std::to_string(SYS_epoll_pwait);
#ifdef SYS_epoll_wait
    waits = waits || number == std::to_string(SYS_epoll_wait);
#endif
    if (!waits) allWait = false;
    if (httpLoop) ++waitingHttpLoops;
    watchLoopWaits = watchLoopWaits || !httpLoop;
  });
  // allWait stays true when no thread was visited, so the count and the watch loop flag, both set
  // whether or not the thread waits, are what reject a process without its loops.
  return allWait && waitingHttpLoops == loops && watchLoopWaits;
}

}  // namespace e2e
