/*
 * Points descriptor 2 at a temporary file until destruction restores the old target. text()
 * rereads that file from its start, and lines() splits the result, so repeated calls return
 * earlier output again.
 */
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

// Whether the text starts with a process-log time prefix,
// "YYYY/MM/DD HH:MM:SS ".
bool hasTimePrefix(std::string_view text) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}
constexpr std::size_t kTimePrefixLength = 20;

}  // namespace

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  // The duplicate keeps the temporary file open after fclose() closes the stream's own descriptor.
  captureFd_ = ::dup(::fileno(file));
  std::fclose(file);
  savedFd_ = ::dup(STDERR_FILENO);
  ::dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Flushed first, so text still buffered lands in the capture file.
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
    // Descriptor 2 shares its file offset with captureFd_; read() would move it and misplace later
    // log writes, pread() does not.
    ssize_t got = ::pread(captureFd_, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

std::vector<std::string> StderrCapture::lines() const {
  std::string written = text();
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < written.size()) {
    std::size_t end = written.find('\n', start);
    // Without a final newline end is npos, and substr() stops at the end of the text.
    std::string line = written.substr(start, end - start);
    start = end == std::string::npos ? written.size() : end + 1;
    EXPECT_TRUE(hasTimePrefix(line)) << "no time prefix: " << line;
    result.push_back(hasTimePrefix(line) ? line.substr(kTimePrefixLength) : line);
  }
  return result;
}
