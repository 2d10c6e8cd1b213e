#include "base/process_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/standard_stream.h"

namespace naj {

std::string_view formatLogTime(long long unixSeconds, char (&buffer)[32]) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string_view(buffer, length);
}

void logLine(std::string_view message) {
  char timeBuffer[32];
  std::string_view time = formatLogTime(static_cast<long long>(std::time(nullptr)), timeBuffer);
  bool addLineFeed = message.empty() || message.back() != '\n';
  size_t length = time.size() + 1 + message.size() + (addLineFeed ? 1 : 0);
  // Ordinary lines are put together on the stack, so that a line still goes
  // out when memory has run out (a fatal line among them).
  char stackLine[4096];
  std::string heapLine;
  char* line = stackLine;
  if (length > sizeof stackLine) {
    heapLine.resize(length);
    line = heapLine.data();
  }
  char* end = std::copy(time.begin(), time.end(), line);
  *end++ = ' ';
  end = std::copy(message.begin(), message.end(), end);
  if (addLineFeed) *end++ = '\n';
  writeStandardStream(STDERR_FILENO, std::string_view(line, static_cast<size_t>(end - line)));
}

void logFatal(std::string_view message) {
  logLine(message);
  ::_exit(1);
}

}  // namespace naj
