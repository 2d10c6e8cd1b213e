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

namespace {

// Writes one line made of `parts` and a line feed when the last part lacks
// one.
void writeLine(std::initializer_list<std::string_view> parts) {
  char timeBuffer[32];
  std::string_view time = formatLogTime(static_cast<long long>(std::time(nullptr)), timeBuffer);
  size_t messageLength = 0;
  char lastChar = '\0';
  for (std::string_view part : parts) {
    messageLength += part.size();
    if (!part.empty()) lastChar = part.back();
  }
  bool addLineFeed = lastChar != '\n';
  size_t length = time.size() + 1 + messageLength + (addLineFeed ? 1 : 0);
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
  for (std::string_view part : parts) end = std::copy(part.begin(), part.end(), end);
  if (addLineFeed) *end++ = '\n';
  writeStandardStream(STDERR_FILENO, std::string_view(line, static_cast<size_t>(end - line)));
}

}  // namespace

void logLine(std::string_view message) { writeLine({message}); }

void logFatal(std::string_view message) {
  writeLine({message});
  ::_exit(1);
}

void logFatal(std::initializer_list<std::string_view> parts) {
  writeLine(parts);
  ::_exit(1);
}

}  // namespace naj
