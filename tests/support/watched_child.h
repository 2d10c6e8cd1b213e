#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "resident_memory.h"

// How a call run by runWatched() ended.
struct WatchedRun {
  bool finished = false;  // it returned, and `text` is what it returned
  std::string text;
  std::string fault;  // otherwise: why the watchdog ended it, or how it died
};

// Runs `call` in a child process of its own and hands back the text it
// returns, unless the child outlives `limit` or its resident memory grows
// past `maxResidentBytes`: a watchdog then kills it and says which. For a
// call that would block forever or grow without end if a fault came back,
// so that the test fails instead of hanging or taking the machine's memory.
// `call` must not use gtest's assertions (they would fail in the child).
inline WatchedRun runWatched(const std::function<std::string()>& call,
                             std::chrono::milliseconds limit, std::size_t maxResidentBytes) {
  WatchedRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.fault = "pipe failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    run.fault = "fork failed";
    return run;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    const std::string text = call();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t written = ::write(pipeFds[1], text.data() + at, text.size() - at);
      if (written <= 0) ::_exit(2);
      at += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;  // the child closed its end of the pipe
  while (!ended) {
    if (std::chrono::steady_clock::now() >= deadline) {
      run.fault = "still running after " + std::to_string(limit.count()) + " ms";
      break;
    }
    if (residentBytes(pid) > maxResidentBytes) {
      run.fault = "grew past " + std::to_string(maxResidentBytes >> 20) + " MiB";
      break;
    }
    pollfd ready{pipeFds[0], POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ended = true;
    } else {
      run.text.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(pipeFds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) {
    run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.finished) run.fault = "the child died (wait status " + std::to_string(status) + ")";
  }
  return run;
}
