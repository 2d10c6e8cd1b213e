/*
 * Pins the exact text of log timestamps and of path errors, whose system text must start in lower
 * case.
 */
#include "base/process_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/error.h"

namespace {
using namespace naj;
}  // namespace

TEST(ProcessLogTime, FormatsLocalTimeAsYearMonthDayHourMinuteSecond) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  char buffer[32];
  // 1709596800 is midnight UTC on 5 March 2024; the other 50829 seconds make 14:07:09, so TZ must
  // be UTC.
  EXPECT_EQ(formatLogTime(1709647629, buffer), "2024/03/05 14:07:09");
  EXPECT_EQ(formatLogTime(0, buffer), "1970/01/01 00:00:00");
}

TEST(PathError, JoinsOperationPathAndLowerCaseSystemText) {
  EXPECT_EQ(pathError("open", "/etc/najdb.conf", ENOENT).message(),
            "open /etc/najdb.conf: no such file or directory");
  EXPECT_EQ(pathError("read", "/x", EISDIR).message(), "read /x: is a directory");
  EXPECT_EQ(pathError("open", "/x", EACCES).message(), "open /x: permission denied");
}
