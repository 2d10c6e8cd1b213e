/*
 * Starts child processes for the harness and, through runCommand, waits for them and collects
 * their output. The environment is filtered first, then spawn prepares everything that needs
 * memory, forks, and lets the child rearrange its descriptors before exec. Output goes to scratch
 * files rather than pipes, so a child with much to say cannot block on a reader, and the files are
 * read only after the child has been reaped.
 */
#include "commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "files.h"
#include "harness_fault.h"
#include "support/resident_memory.h"

extern char** environ;

namespace e2e {
namespace {

// The result borrows the strings' storage and ends with the null that exec expects. It stays valid
// only while `texts` is neither changed nor destroyed.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Drops every variable whose name begins with PG. The extra entries are added after this
    // filter, so a test can still set one, such as PGSERVICE.
    if (std::strncmp(*entry, "PG", 2) == 0) continue;
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) == 0) continue;
    env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& stdoutPath, const std::string& stderrPath,
            const std::vector<int>& passed) {
  // The child writes its own process id into the room kept here: it must not
  // allocate between fork and exec, as other threads may hold the heap's lock.
  constexpr size_t kPidDigits = 20;
  if (!passed.empty()) {
    env.push_back("LISTEN_FDS=" + std::to_string(passed.size()));
    env.push_back("LISTEN_PID=" + std::string(kPidDigits, ' '));
  }
  // Taken only after the last push_back to env, which could move the strings and leave these
  // pointers dangling.
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(env);
  pid_t pid = ::fork();
  if (pid < 0) harnessFault("fork");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // Status 126 marks a failed preparation in the child and 127 a failed exec. _exit skips the
    // exit handlers and stream buffers copied from the parent.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!passed.empty()) {
      // Each passed descriptor is parked above the targets first, so that
      // none is overwritten before it has moved; dup2 clears close-on-exec.
      constexpr int kParked = 512;
      for (size_t i = 0; i < passed.size(); ++i) {
        if (::dup2(passed[i], kParked + static_cast<int>(i)) < 0) _exit(126);
      }
      for (size_t i = 0; i < passed.size(); ++i) {
        ::dup2(kParked + static_cast<int>(i), 3 + static_cast<int>(i));
        ::close(kParked + static_cast<int>(i));
      }
      // The last pointer is the null and LISTEN_PID was pushed last, so its entry is at size() -
      // 2.
      char* digits = envPointers[envPointers.size() - 2] + std::strlen("LISTEN_PID=");
      pid_t own = ::getpid();
      int length = 0;
      char reversed[kPidDigits];
      // Digits come out lowest first: process id 4711 is stored as "1174" and copied back in
      // reverse. The terminator then cuts off the unused spaces.
      do {
        reversed[length++] = static_cast<char>('0' + own % 10);
        own /= 10;
      } while (own > 0);
      for (int i = 0; i < length; ++i) digits[i] = reversed[length - 1 - i];
      digits[length] = '\0';
    }
    ::signal(SIGPIPE, SIG_DFL);
    // A signal mask survives exec, so one blocked in the harness would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
    _exit(127);
  }
  return pid;
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
           strsignal(WTERMSIG(waitStatus)) + ")";
  }
  return "wait status " + std::to_string(waitStatus);
}

int CommandResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const Watchdog& watchdog) {
  std::string outPath = uniqueScratchPath("command.out");
  std::string errPath = uniqueScratchPath("command.err");
  pid_t pid = spawn(argv, childEnvironment(env), outPath, errPath);
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + watchdog.timeout;
  // Without bounds waitpid simply blocks; with them the loop polls about every 10 ms.
  const bool watched = watchdog.timeout.count() > 0 || watchdog.maxResidentBytes > 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &result.status, watched ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      if (errno != EINTR) harnessFault("waitpid");
      continue;
    }
    // The first bound exceeded is recorded and the program killed once. The loop then goes on
    // until waitpid has reaped it, so no zombie remains and the status shows the signal.
    if (result.watchdog.empty()) {
      if (watchdog.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        result.watchdog = "still running after " + std::to_string(watchdog.timeout.count()) + " ms";
      } else if (watchdog.maxResidentBytes > 0 && residentBytes(pid) > watchdog.maxResidentBytes) {
        result.watchdog = "grew past " + std::to_string(watchdog.maxResidentBytes >> 20) + " MiB";
      }
      if (!result.watchdog.empty()) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(10ms);
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

}  // namespace e2e
