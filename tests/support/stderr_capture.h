#pragma once

#include <string>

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

 private:
  int savedFd_ = -1;
  int captureFd_ = -1;
};
