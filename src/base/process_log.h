#pragma once

#include <initializer_list>
#include <string_view>

namespace naj {

// The process log: standard error, one line per call, each line prefixed with
// the local time as "YYYY/MM/DD HH:MM:SS ". A line feed ends the line and is
// added only when the message lacks one. Every line is one write(2), so lines
// of concurrent threads never interleave. Thread-safe.
void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1, running no
// clean-up of any kind.
[[noreturn]] void logFatal(std::string_view message);
// The same with a message made of `parts` as they stand, one after another.
// A line goes together on the stack (up to 4 KiB), so this one needs no
// memory for the joined message either: for a fatal line that may follow
// memory running out.
[[noreturn]] void logFatal(std::initializer_list<std::string_view> parts);

// The time prefix of a process-log line for the given time, without the
// trailing space ("2024/03/05 14:07:09"). Exposed for tests.
std::string_view formatLogTime(long long unixSeconds, char (&buffer)[32]);

}  // namespace naj
