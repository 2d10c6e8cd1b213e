#include "base/process_log.h"

#include <ctime>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/standard_stream.h"

std::string_view formatLogTime(long long unixSeconds, char (&buffer)[32]) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string_view(buffer, length);
}

void logLine(std::string_view message) {
  char timeBuffer[32];
  std::string line(formatLogTime(static_cast<long long>(std::time(nullptr)), timeBuffer));
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  writeStandardStream(STDERR_FILENO, line);
}

void logFatal(std::string_view message) {
  logLine(message);
  ::_exit(1);
}
