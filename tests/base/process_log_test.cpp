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

// A fatal line made of parts is the parts joined as they stand, with one line
// feed added only when the last of them lacks one, and the exit status is 1.
TEST(ProcessLogFatal, JoinsItsPartsIntoOneLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logFatal({"Failed to listen at ", "127.0.0.1:50502", ": ", "accept tcp: x"}),
              ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Failed to listen at 127.0.0.1:50502: accept tcp: x\n$");
  EXPECT_EXIT(logFatal({"ends ", "with its own\n", ""}), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} ends with its own\n$");
  EXPECT_EXIT(logFatal({}), ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} \n$");
}
