#include "stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  captureFd_ = ::dup(::fileno(file));
  std::fclose(file);
  savedFd_ = ::dup(STDERR_FILENO);
  ::dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(savedFd_, STDERR_FILENO);
  ::close(savedFd_);
  ::close(captureFd_);
}

std::string StderrCapture::text() const {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(captureFd_, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}
