// The texts of libpq and of the server as the process log carries them: one
// line, whatever the server or a configured name holds.
#include "database/libpq_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace naj;

// Has the shape of a full log entry, time stamp included, so a line end let through in front of it
// would make it stand in the log as an entry of its own.
const char kForged[] = "2024/01/01 00:00:00 Connected to database";

TEST(LibpqText, FoldsLibpqsLinesAndEscapesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  const std::string forged = kForged;
  // Line ends fold while other controls are escaped: "x\n" plus the forged entry becomes "x
  // 2024/01/01 ...", still there to read but in the middle of a line. The split literals in the
  // last row are needed: in "\xA9es" the compiler would take the e as a further hex digit of the
  // escape.
  const Case cases[] = {
      {"plain text stays", "could not connect: Connection refused",
       "could not connect: Connection refused"},
      {"the trailing line feed goes", "timeout expired\n", "timeout expired"},
      {"a continuation line joins with one blank",
       "connection to server failed: Connection refused\n\tIs the server running?\n",
       "connection to server failed: Connection refused Is the server running?"},
      {"CR LF line ends fold too", "first\r\nsecond\r\n", "first second"},
      {"quotes and backslashes get a backslash", "for user \"naj\" in C:\\db",
       "for user \\\"naj\\\" in C:\\\\db"},
      {"controls that move the cursor are escaped", "a\vb\fc\x1b[2Kd\be", "a\\vb\\fc\\x1b[2Kd\\be"},
      {"a line end inside stays one line", "x\n" + forged, "x " + forged},
      {"Unicode line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"a C1 line end", "a\xC2\x85z", "a\\u0085z"},
      {"bytes that are not UTF-8", "host \xFF\xC3", "host \\xff\\xc3"},
      {"letters of any script stay",
       "base de donn\xC3\xA9"
       "es \xE4\xB8\xAD",
       "base de donn\xC3\xA9"
       "es \xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(libpqLogText(c.text.c_str()), c.logged) << c.name;
  }
  // A null pointer counts as an empty text, so a caller may pass on a missing message.
  EXPECT_EQ(libpqLogText(nullptr), "");
}

// A server chooses all three parts of its error report: none is trusted.
TEST(LibpqText, ServerErrorReportsAreEscapedInEachPart) {
  // The three parts go in separately and come out as "severity: message (SQLSTATE code)" on one
  // line.
  struct Case {
    const char* name;
    std::string severity;
    std::string message;
    std::string code;
    std::string logged;
  };
  const std::string forged = kForged;
  const Case cases[] = {
      {"an ordinary report", "ERROR", "division by zero", "22012",
       "ERROR: division by zero (SQLSTATE 22012)"},
      {"the message quotes a name", "ERROR", "relation \"t\" does not exist", "42P01",
       "ERROR: relation \\\"t\\\" does not exist (SQLSTATE 42P01)"},
      {"a line end in the severity", "ERROR\r\n" + forged, "m", "P0001",
       "ERROR " + forged + ": m (SQLSTATE P0001)"},
      {"a line end in the code", "ERROR", "m", "P0001\n" + forged,
       "ERROR: m (SQLSTATE P0001 " + forged + ")"},
      {"controls in the message", "FATAL", "a\x1b]0;title\x07z\v", "XX000",
       "FATAL: a\\x1b]0;title\\az\\v (SQLSTATE XX000)"},
      {"a separator in the severity", "ERROR\xE2\x80\xA8", "m", "XX000",
       "ERROR\\u2028: m (SQLSTATE XX000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverErrorText(c.severity.c_str(), c.message.c_str(), c.code.c_str()), c.logged)
        << c.name;
  }
}

}  // namespace
