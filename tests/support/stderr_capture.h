#pragma once

#include <string>
#include <vector>

// Sends everything written to standard error (file descriptor 2) into a
// temporary file while it lives, so tests can read the process log.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything captured so far.
  std::string text() const;
  // The process-log lines captured so far, each without its
  // "YYYY/MM/DD HH:MM:SS " prefix; a line without one fails the calling
  // test and is kept whole.
  std::vector<std::string> lines() const;

 private:
  int savedFd_ = -1;
  int captureFd_ = -1;
};
