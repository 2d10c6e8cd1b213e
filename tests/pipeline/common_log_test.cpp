/*
 * Pins down the text of one access log line and the address it begins with. The tests fill a
 * RequestLogRecord by hand, with fixed start times, and compare formatCommonLogLine() with literal
 * text; the last one calls clientAddress() directly. The printed time depends on the process-wide
 * time zone, so the tests that format a line set the zone first.
 */
#include "pipeline/common_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_request.h"

namespace {

using namespace naj;

// 2024-03-05 13:07:09 UTC.
constexpr std::time_t kStart = 1709644029;

// Overwrites TZ and makes the C library reread it. The setting outlives the test that made it.
void useTimeZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

}  // namespace

TEST(CommonLogLine, FormatsEveryFieldInOrder) {
  useTimeZone("XYZ-1");  // one hour ahead of UTC
  Request request = makeRequest("GET", "/download/driver/a%20b.bin", "/download/driver/a b.bin");
  RequestLogRecord record;
  // The record holds only a pointer, so the request must outlive the formatting.
  record.request = &request;
  record.startTime = kStart;
  record.status = 200;
  record.size = 0;
  EXPECT_EQ(formatCommonLogLine(record),
            "127.0.0.1 - - [05/Mar/2024:14:07:09 +0100] "
            "\"GET /download/driver/a%20b.bin HTTP/1.1\" 200 0\n");

  // The address loses its brackets and port, the quote gains a backslash, and the byte 0xFF
  // becomes the four characters \xff.
  Request odd = makeRequest("get", "/x\"\xFF", "/x\"\xFF");
  odd.protocol = "HTTP/1.0";
  odd.remoteAddr = "[::1]:5";
  record.request = &odd;
  record.user = "alice";
  record.status = 301;
  record.size = 12345678901234ULL;
  EXPECT_EQ(formatCommonLogLine(record),
            "::1 - alice [05/Mar/2024:14:07:09 +0100] \"get /x\\\"\\xff HTTP/1.0\" 301 "
            "12345678901234\n");

  // A decoded user name cannot break the line.
  record.user = "eve\n1.2.3.4 - \"x\"";
  EXPECT_EQ(formatCommonLogLine(record),
            "::1 - eve\\n1.2.3.4 - \\\"x\\\" [05/Mar/2024:14:07:09 +0100] \"get /x\\\"\\xff "
            "HTTP/1.0\" 301 12345678901234\n");
}

TEST(CommonLogLine, WritesTheTimeInTheLocalZoneWithItsOffset) {
  struct Case {
    const char* zone;
    std::time_t time;
    const char* field;
  };
  // POSIX zone strings count hours west of UTC, so a minus sign means ahead. With XYZ-13:45 the
  // start 13:07:09 becomes 26:52:09, which is 02:52:09 on the next day.
  const Case cases[] = {
      {"UTC0", kStart, "[05/Mar/2024:13:07:09 +0000]"},
      {"XYZ-1", kStart, "[05/Mar/2024:14:07:09 +0100]"},
      {"XYZ+5:30", kStart, "[05/Mar/2024:07:37:09 -0530]"},
      {"XYZ-13:45", kStart, "[06/Mar/2024:02:52:09 +1345]"},
      {"UTC0", 0, "[01/Jan/1970:00:00:00 +0000]"},
      {"UTC0", 1733011199, "[30/Nov/2024:23:59:59 +0000]"},
      {"UTC0", 1735689599, "[31/Dec/2024:23:59:59 +0000]"},
  };
  Request request = makeRequest("GET", "/", "/");
  for (const Case& c : cases) {
    useTimeZone(c.zone);
    RequestLogRecord record;
    record.request = &request;
    record.startTime = c.time;
    std::string line = formatCommonLogLine(record);
    EXPECT_NE(line.find(std::string(" ") + c.field + " "), std::string::npos)
        << c.zone << " " << c.time << ": " << line;
  }
}

TEST(ClientAddress, DropsThePortOrKeepsWhatDoesNotSplit) {
  struct Case {
    const char* remote;
    const char* client;
  };
  // An empty port is still split off, but an address without a port comes back whole, even with
  // its brackets.
  const Case cases[] = {
      {"127.0.0.1:50000", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[fe80::1%lo]:1", "fe80::1%lo"},
      {"10.0.0.1:", "10.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"[::1]x:1", "[::1]x:1"},
      {"[::1]:1:2", "[::1]:1:2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientAddress(c.remote), c.client) << "remote \"" << c.remote << "\"";
  }
}
