// The real router behind the listener: clean-path and trailing-slash
// redirects, 404 and 405, and which of them reach the request log.
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// The trailing slash makes the router answer with a redirect, which is logged, so the marker does
// not depend on a driver file of that name.
const char kMarker[] = "/download/driver/marker/";

// Sends a request that is always logged and waits for its line, so that the
// log is complete up to it. Returns the lines before the marker's.
std::vector<std::string> linesBeforeMarker(const Service& service) {
  fetch(kMarker);
  // The surrounding quotes tie the match to the whole request field. The status is left out of the
  // comparison.
  std::string markerField = std::string("\"GET ") + kMarker + " HTTP/1.1\"";
  // Up to 500 polls with 10 ms pauses, so roughly five seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> lines = service.requestLogLines();
    if (!lines.empty() && lines.back().find(markerField) != std::string::npos) {
      // Drops this call's marker but keeps those of earlier calls, which callers must count.
      lines.pop_back();
      return lines;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A non-fatal failure: the caller goes on with an empty list, but the test is already marked as
  // failed.
  ADD_FAILURE() << "the marker request was not logged; request log:\n" << service.requestLog();
  return {};
}

// Builds a regular expression for a whole log line from one for its request part, so dots and
// question marks in `request` must already be escaped. The time is checked by shape, not against
// the clock, and the user field is fixed to "-".
std::string logTimeAndRequest(const std::string& request) {
  return R"(127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\] )" +
         request;
}

TEST_F(ServiceTest, RedirectsToTheCanonicalPath) {
  struct Case {
    std::string request;
    bool head;
    std::string location;
    // For both optional headers, nullopt means that the header must be absent, not that it goes
    // unchecked.
    std::optional<std::string> contentType;
    std::optional<std::string> contentLength;
    std::string body;
    std::string logLine;  // regular expression; empty: not logged
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string close = "Connection: close\r\n";
  // The markup around the link target takes 35 bytes, which gives the expected sizes:
  // "/download/mgrcert" has 17 characters, so 35 + 17 = 52. In the last case Location keeps the
  // raw "&" and quotes while the body escapes them, so the target grows to 38 characters and the
  // size is 73. HEAD has no body and is logged with size 0.
  const Case cases[] = {
      // Clean path: before any route, for any method, not logged.
      {requestText("GET", "/download//mgrcert?x=1", close), false, "/download/mgrcert?x=1",
       std::nullopt, "0", "", ""},
      {requestText("GET", "/download//mgrcert/", close), false, "/download/mgrcert/", std::nullopt,
       "0", "", ""},
      {requestText("GET", "/download/driver/..%2Fmgrcert", close), false, "/download/mgrcert",
       std::nullopt, "0", "", ""},
      {requestText("POST", "/a/./b/../c", close), false, "/a/c", std::nullopt, "0", "", ""},
      {requestText("GET", "http://127.0.0.1:50502", close), false, "http://127.0.0.1:50502/",
       std::nullopt, "0", "", ""},
      // Trailing slash on a matched route: logged with the body's size.
      {requestText("GET", "/download/mgrcert/", close), false, "/download/mgrcert", html, "52",
       "<a href=\"/download/mgrcert\">Moved Permanently</a>.\n\n",
       R"("GET /download/mgrcert/ HTTP/1\.1" 301 52)"},
      {requestText("HEAD", "/download/mgrcert/", close), true, "/download/mgrcert", html,
       std::nullopt, "", R"("HEAD /download/mgrcert/ HTTP/1\.1" 301 0)"},
      {requestText("GET", "/download/driver/x.bin/?q=1", close), false,
       "/download/driver/x.bin?q=1", html, "61",
       "<a href=\"/download/driver/x.bin?q=1\">Moved Permanently</a>.\n\n",
       R"("GET /download/driver/x\.bin/\?q=1 HTTP/1\.1" 301 61)"},
      {requestText("GET", "/download/driver/a&b/?c='d'", close), false,
       "/download/driver/a&b?c='d'", html, "73",
       "<a href=\"/download/driver/a&amp;b?c=&#39;d&#39;\">Moved Permanently</a>.\n\n",
       R"("GET /download/driver/a&b/\?c='d' HTTP/1\.1" 301 73)"},
  };
  Service service;
  ASSERT_TRUE(service.start());
  // All cases share one service, so its log grows from case to case and can only be judged by
  // difference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The added one stands for the marker just sent. In the first case no line precedes it, so
    // `before` is 1. The second marker then finds 1 line if the request was not logged and 2 if it
    // was.
    size_t before = linesBeforeMarker(service).size() + 1;
    Answer answer = roundTrip(c.request, c.head);
    EXPECT_EQ(answer.status, 301) << answer.raw;
    EXPECT_EQ(answer.header("Location"), c.location);
    EXPECT_EQ(answer.header("Content-Type"), c.contentType);
    EXPECT_EQ(answer.header("Content-Length"), c.contentLength);
    EXPECT_EQ(answer.body, c.body);

    std::vector<std::string> lines = linesBeforeMarker(service);
    if (c.logLine.empty()) {
      EXPECT_EQ(lines.size(), before) << service.requestLog();
    } else {
      // Must be fatal: without a new line, lines.back() would be the earlier marker and the
      // pattern would be compared with the wrong request.
      ASSERT_EQ(lines.size(), before + 1) << service.requestLog();
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex(logTimeAndRequest(c.logLine))))
          << lines.back();
    }
  }
}

TEST_F(ServiceTest, UnknownPathsAndWrongMethodsGetTheBareStatusUnlogged) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A path that has a route gives 405 for another method, and the method comparison is
  // case-sensitive, so "get" fails too. POST with a trailing slash gets 405 rather than a
  // redirect. An empty driver name, or one with an encoded slash, matches no route and gives 404.
  const Case cases[] = {
      {"POST", "/download/mgrcert", 405},
      {"POST", "/download/mgrcert/", 405},
      {"get", "/download/mgrcert", 405},
      {"DELETE", "/download/driver/x.bin", 405},
      {"POST", "/elsewhere", 404},
      {"GET", "/download/driver/", 404},
      {"GET", "/download/driver/a%2Fb", 404},
      {"GET", "/download/Mgrcert", 404},
      {"GET", "/", 404},
  };
  Service service;
  ASSERT_TRUE(service.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer answer = fetch(c.target, c.method);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.header("Content-Length"), "0");
    EXPECT_EQ(answer.header("Content-Type"), std::nullopt);
    EXPECT_EQ(answer.header("Allow"), std::nullopt);
    EXPECT_EQ(answer.body, "");
  }
  // One check after the loop covers all cases: the log was empty at the start, so a line from any
  // of them would stand before the marker.
  EXPECT_TRUE(linesBeforeMarker(service).empty()) << service.requestLog();
}

TEST_F(ServiceTest, RequestLogShowsUserAndTheEscapedRawTarget) {
  Service service;
  ASSERT_TRUE(service.start());
  // The hex escape ends at the percent sign, since "%" is no hex digit. The log must show the
  // quote as \" and the byte as \xff, while %41 stays undecoded instead of becoming "A".
  fetch("/download/driver/q\"\xff%41/");
  // A request target in absolute form: its user name goes to the log's user field, and the target
  // itself is logged in full.
  roundTrip(
      "GET http://alice@127.0.0.1:50502/download/mgrcert/ HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n");
  std::vector<std::string> lines = linesBeforeMarker(service);
  ASSERT_EQ(lines.size(), 2u) << service.requestLog();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(logTimeAndRequest(
                    R"("GET /download/driver/q\\"\\xff%41/ HTTP/1\.1" 301 [0-9]+)"))))
      << lines[0];
  // Spelled out in full because logTimeAndRequest accepts only "-" as the user.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"(127\.0\.0\.1 - alice \[[^\]]+\] "GET http://alice@127\.0\.0\.1:50502/download/mgrcert/ HTTP/1\.1" 301 [0-9]+)")))
      << lines[1];
}

}  // namespace
}  // namespace e2e
