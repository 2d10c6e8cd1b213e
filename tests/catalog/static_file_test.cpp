/*
 * Runs serveFile on real files and checks the recorded status, headers and body. The fixture tests
 * share one 1000-byte file with a fixed modification time and vary the request headers, covering
 * ranges, conditions and content types. The redirect and error tests pair a request path with a
 * file path chosen separately, because some answers depend on the URL alone and others on what
 * opening the file yields. Conditions come before ranges: a 304 or 412 ends the answer, and
 * If-Range can turn a range request into a whole one.
 */
#include "catalog/static_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "http/http_date.h"
#include "static_file_fixture.h"
#include "support/run_task.h"

namespace {

using namespace naj;

// HTTP dates count whole seconds, so the file's time is set without a fraction and the strings
// below are the same second and the one before it.
constexpr std::time_t kModified = 1709647629;  // Tue, 05 Mar 2024 14:07:09 GMT
constexpr char kAtModified[] = "Tue, 05 Mar 2024 14:07:09 GMT";
constexpr char kSecondBefore[] = "Tue, 05 Mar 2024 14:07:08 GMT";
// Has no extension, so the content type must come from the file's first bytes.
constexpr char kRequestPath[] = "/download/driver/data";

// 1000 bytes of text without a recognisable signature.
std::string thousandBytes() {
  std::string content;
  // The alphabet repeats every 26 bytes, so slices from different offsets differ: offset 0 holds
  // 'a', offset 900 holds 'q' (900 % 26 = 16).
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  return content;
}

class StaticFileTest : public ::testing::Test {
 protected:
  StaticFileTest() : content_(thousandBytes()), file_(dir_.write("data", content_)) {
    setModificationTime(file_, kModified);
  }

  RecordingWriter get(const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& method = "GET") {
    // Headers are added in the order given, and the recorder must know of a HEAD request as well
    // as the request itself.
    Request request = makeRequest(method, kRequestPath);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    RecordingWriter writer(method == "HEAD");
    finished(serveFile(writer, request, file_));
    return writer;
  }

  // The order of these members matters: file_ is initialised by writing content_ into dir_, so
  // both must be declared before it.
  TempDir dir_;
  std::string content_;
  std::string file_;
};

TEST_F(StaticFileTest, WholeFileWithItsHeadersFixedBeforeTheStatus) {
  const RecordingWriter writer = get();
  EXPECT_EQ(writer.status, 200);
  const Headers& sent = writer.sentHeaders;
  EXPECT_EQ(sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sent.get("Content-Length"), "1000");
  EXPECT_EQ(sent.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(sent.get("Last-Modified"), kAtModified);
  EXPECT_FALSE(sent.has("Content-Range"));
  EXPECT_EQ(writer.body, content_);
  // The status must be set just once; a second attempt would be counted here.
  EXPECT_EQ(writer.superfluousStatusCalls, 0);
}

TEST_F(StaticFileTest, HeadSendsTheHeadersOfGetAndNoBody) {
  // An empty Range value counts as no range at all, so the first round compares whole-file
  // answers.
  for (const std::string range : {"", "bytes=0-99", "bytes=0-0,2-3"}) {
    const RecordingWriter full = get({{"Range", range}});
    const RecordingWriter head = get({{"Range", range}}, "HEAD");
    EXPECT_EQ(head.status, full.status) << range;
    // Measured against the body GET really sent. With two ranges each answer draws its own
    // boundary, but boundaries have the same length, so the totals still agree; the content types
    // would not, and are not compared.
    EXPECT_EQ(head.sentHeaders.get("Content-Length"), std::to_string(full.body.size())) << range;
    EXPECT_EQ(head.sentHeaders.get("Content-Range"), full.sentHeaders.get("Content-Range"));
    EXPECT_EQ(head.sentHeaders.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.bodyCalls(), 0) << range;
  }
}

// An empty string in a header column means the header must be absent, since looking up a missing
// header yields an empty value.
struct RangeAnswerCase {
  std::string range;
  int status;
  std::string contentRange;   // empty: none
  std::string contentLength;  // empty: none
  std::string body;           // "=FIRST+LENGTH" stands for that slice of the file
};

TEST_F(StaticFileTest, RangeAnswers) {
  // With 1000 bytes the last offset is 999. "-100" starts at 1000 - 100 = 900, and "0-5000" is cut
  // back to 999. Two whole-file ranges add up to 2000 bytes, more than the file, so the file is
  // sent once with 200. "1000-" and "-0" are well formed but select nothing, and their 416 states
  // the size; a range that ends before it starts, or an unknown unit, is malformed and gets a 416
  // without Content-Range.
  const RangeAnswerCase cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", "100", "=0+100"},
      {"bytes=-100", 206, "bytes 900-999/1000", "100", "=900+100"},
      {"bytes=900-", 206, "bytes 900-999/1000", "100", "=900+100"},
      {"bytes=0-5000", 206, "bytes 0-999/1000", "1000", "=0+1000"},
      {"bytes=0-999,0-999", 200, "", "1000", "=0+1000"},
      {"bytes=1000-", 416, "bytes */1000", "", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */1000", "", "invalid range: failed to overlap\n"},
      {"bytes=5-1", 416, "", "", "invalid range\n"},
      {"items=0-1", 416, "", "", "invalid range\n"},
  };
  for (const RangeAnswerCase& c : cases) {
    const RecordingWriter writer = get({{"Range", c.range}});
    const Headers& sent = writer.sentHeaders;
    EXPECT_EQ(writer.status, c.status) << c.range;
    EXPECT_EQ(sent.get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(sent.get("Content-Length"), c.contentLength) << c.range;
    std::string body = c.body;
    if (body.front() == '=') {
      // For "=900+100" the plus is at index 4, so the offset is the 3 characters after '=' and the
      // length is what follows the plus.
      const size_t plus = body.find('+');
      body =
          content_.substr(std::stoul(body.substr(1, plus - 1)), std::stoul(body.substr(plus + 1)));
    }
    EXPECT_EQ(writer.body, body) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(sent.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(sent.get("X-Content-Type-Options"), "nosniff") << c.range;
      EXPECT_EQ(sent.get("Last-Modified"), kAtModified) << c.range;
    } else {
      EXPECT_EQ(sent.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(sent.get("Accept-Ranges"), "bytes") << c.range;
    }
  }
}

struct ConditionalCase {
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
};

TEST_F(StaticFileTest, ConditionalRequests) {
  // If-None-Match takes precedence over If-Modified-Since: with "v1", which matches nothing, the
  // equal date beside it is not consulted and the file is sent. The same tag in If-Match fails the
  // request, because the file has no entity tag to match. Equal dates count as not modified.
  const ConditionalCase cases[] = {
      {{{"If-Modified-Since", kAtModified}}, 304},
      {{{"If-Modified-Since", kSecondBefore}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kAtModified}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"v1\""}}, 412},
      {{{"If-Unmodified-Since", kSecondBefore}}, 412},
      {{{"If-Unmodified-Since", kAtModified}}, 200},
      // If-Range decides whether the Range applies.
      {{{"Range", "bytes=0-9"}, {"If-Range", kAtModified}}, 206},
      {{{"Range", "bytes=0-9"}, {"If-Range", kSecondBefore}}, 200},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200},
  };
  for (const ConditionalCase& c : cases) {
    const RecordingWriter writer = get(c.headers);
    const Headers& sent = writer.sentHeaders;
    const std::string label = c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(writer.status, c.status) << label;
    // Last-Modified is sent even with 304 and 412, so it has to be set before the conditions are
    // decided.
    EXPECT_EQ(sent.get("Last-Modified"), kAtModified) << label;
    if (c.status == 304 || c.status == 412) {
      // The status alone: no type, no length, no body.
      EXPECT_FALSE(sent.has("Content-Type")) << label;
      EXPECT_FALSE(sent.has("Content-Length")) << label;
      EXPECT_EQ(writer.bodyCalls(), 0) << label;
    } else if (c.status == 200) {
      EXPECT_EQ(writer.body, content_) << label;
    } else {
      // The remaining status is 206, and each such case asks for bytes 0-9.
      EXPECT_EQ(writer.body, content_.substr(0, 10)) << label;
    }
  }
}

TEST_F(StaticFileTest, EpochModificationTimeSendsNoLastModifiedAndSkipsDates) {
  // Time zero is treated as unknown. If it were used, If-Modified-Since with the same date would
  // give 304; the 200 shows that the date was skipped.
  setModificationTime(file_, 0);
  for (const auto& header : {"If-Modified-Since", "If-Unmodified-Since"}) {
    const RecordingWriter writer = get({{header, "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(writer.status, 200) << header;
    EXPECT_FALSE(writer.sentHeaders.has("Last-Modified")) << header;
    EXPECT_EQ(writer.body, content_) << header;
  }
}

TEST_F(StaticFileTest, ContentTypeByExtensionOrSniffing) {
  const struct {
    std::string name;
    std::string content;
    std::string type;
  } cases[] = {
      {"picture.png", "not really a picture", "image/png"},
      {"PICTURE.PNG", "not really a picture", "image/png"},
      {"archive", std::string("PK\x03\x04\x14\x00", 6), "application/zip"},
      {"tool", std::string("MZ\x90\x00\x03\x00", 6), "application/octet-stream"},
      {"page", "\n<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      // Only the first 512 bytes are sniffed.
      {"long", std::string(512, 'x') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write(c.name, c.content);
    Request request = makeRequest("GET", "/download/driver/" + c.name);
    RecordingWriter writer;
    finished(serveFile(writer, request, path));
    EXPECT_EQ(writer.status, 200) << c.name;
    EXPECT_EQ(writer.sentHeaders.get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(writer.body, c.content) << c.name;
  }
}

struct Answer {
  int status;
  std::string location;
  std::string body;
};

Answer serve(const Request& request, const std::string& path) {
  RecordingWriter writer;
  finished(serveFile(writer, request, path));
  // Location is copied into a string of its own, since the writer holding the headers ends with
  // this function.
  return {writer.status, std::string(writer.sentHeaders.get("Location")), writer.body};
}

TEST(StaticFileRedirects, IndexPageDirectoryAndDotDot) {
  const TempDir dir;
  const std::string file = dir.write("index.html", "<html>");
  std::filesystem::create_directory(dir.path("sub"));
  std::filesystem::create_directory(dir.path("a b?"));

  const struct {
    Request request;
    std::string path;
    int status;
    std::string location;
    std::string body;
  } cases[] = {
      {makeRequest("GET", "/download/driver/index.html"), file, 301, "./", ""},
      {makeRequest("GET", "/download/driver/index.html", "x=1&y"), file, 301, "./?x=1&y", ""},
      // Even when no such file exists.
      {makeRequest("GET", "/x/index.html"), dir.path("nothing"), 301, "./", ""},
      {makeRequest("GET", "/download/driver/sub"), dir.path("sub"), 301, "sub/", ""},
      {makeRequest("GET", "/download/driver/sub", "q=2"), dir.path("sub"), 301, "sub/?q=2", ""},
      {makeRequest("GET", "/download/driver/a b?"), dir.path("a b?"), 301, "a%20b%3F/", ""},
      {makeRequest("GET", "/download/driver/..\\sub"), dir.path("sub"), 400, "",
       "invalid URL path\n"},
      {makeRequest("GET", "/download/driver/x\\..\\y"), file, 400, "", "invalid URL path\n"},
      // "..." and "..x" are no ".." pieces.
      {makeRequest("GET", "/download/driver/.../..x/index.html"), file, 301, "./", ""},
  };
  for (const auto& c : cases) {
    const Answer answer = serve(c.request, c.path);
    EXPECT_EQ(answer.status, c.status) << c.request.url.path;
    EXPECT_EQ(answer.location, c.location) << c.request.url.path;
    EXPECT_EQ(answer.body, c.body) << c.request.url.path;
  }
}

TEST(StaticFileErrors, OpenFailuresByCause) {
  const TempDir dir;
  const std::string file = dir.write("plain", "x");
  std::filesystem::create_symlink(dir.path("gone"), dir.path("dangling"));
  // A link to itself can never be resolved. The system reports that as an error other than "not
  // found", hence the 500.
  std::filesystem::create_symlink(dir.path("loop"), dir.path("loop"));
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {dir.path("missing"), 404, "404 page not found\n"},
      {dir.path("plain/child"), 404, "404 page not found\n"},  // a component is no directory
      {dir.path("dangling"), 404, "404 page not found\n"},
      {dir.path("loop"), 500, "500 Internal Server Error\n"},
      {file + std::string(1, '\0') + "x", 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter writer;
    // The request is a temporary that lives to the end of this statement, so the task has to be
    // run to its end within it.
    finished(serveFile(writer, makeRequest("GET", "/download/driver/f"), c.path));
    EXPECT_EQ(writer.status, c.status) << c.path;
    EXPECT_EQ(writer.body, c.body) << c.path;
    EXPECT_EQ(writer.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
}

// Only a regular file is served: a FIFO would block the thread, a device
// would never end. Both answer like a missing file, at once.
TEST(StaticFileErrors, SpecialFilesAnswerLikeMissingFiles) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path("zero"));
  // Both kinds are asked with GET and HEAD: status and type must agree, and only the body falls
  // away.
  for (const std::string& path : {dir.path("pipe"), dir.path("zero")}) {
    for (const bool head : {false, true}) {
      RecordingWriter writer(head);
      finished(serveFile(writer, makeRequest(head ? "HEAD" : "GET", "/download/driver/f"), path));
      EXPECT_EQ(writer.status, 404) << path << (head ? " HEAD" : " GET");
      EXPECT_EQ(writer.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8") << path;
      EXPECT_EQ(writer.body, head ? "" : "404 page not found\n") << path;
    }
  }
}

// A file that opens but whose first bytes cannot be read for sniffing (the
// loopback device's link speed, which the kernel refuses to give).
TEST(StaticFileErrors, FailedSniffReadIsAnInternalError) {
  const std::string unreadable = "/sys/class/net/lo/speed";
  struct stat status {};
  // Besides existing, the path must be a regular file, because other kinds are answered with 404
  // before anything is read.
  if (::stat(unreadable.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    GTEST_SKIP() << unreadable << " is not available here";
  }
  RecordingWriter writer;
  finished(serveFile(writer, makeRequest("GET", "/download/driver/speed"), unreadable));
  EXPECT_EQ(writer.status, 500);
  EXPECT_EQ(writer.body, "500 Internal Server Error\n");
}

// The permission check needs a user that the file's mode applies to; as root
// the answer is computed in a child process that has given up root.
TEST(StaticFileErrors, UnreadableFileIsForbidden) {
  const TempDir dir;
  const std::string file = dir.write("secret", "x");
  // The child's user needs to get through the directory, so that the refusal comes from the mode
  // of the file itself.
  std::filesystem::permissions(dir.path(""), std::filesystem::perms::all);
  std::filesystem::permissions(file, std::filesystem::perms::none);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Giving up root cannot be undone within a process, so it is done in a child and the tests that
  // follow keep their rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Exit status 2 marks a failure here, 3 a report that could not be written whole.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    RecordingWriter writer;
    finished(serveFile(writer, makeRequest("GET", "/download/driver/secret"), file));
    // Status and body travel as one text, so the recorded code and the "403 Forbidden" body read
    // "403 403 Forbidden". The child then leaves by _exit, which skips destructors and so leaves
    // the temporary directory to the parent.
    const std::string report = std::to_string(writer.status) + " " + writer.body;
    const bool written =
        ::write(pipeFds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[256];
  // Reads until end of file, which comes only when no write end is open any more; that is why the
  // parent closes its own copy first.
  for (ssize_t count; (count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<size_t>(count));
  }
  ::close(pipeFds[0]);
  int childStatus = 0;
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  // Checked before the report, so that a child that failed to drop its rights or to write shows up
  // by its exit status.
  ASSERT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  EXPECT_EQ(report, "403 403 Forbidden\n");
}

}  // namespace
