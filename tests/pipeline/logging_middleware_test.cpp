/*
 * Checks the access log line by running handlers behind loggingMiddleware with standard output
 * captured and a RecordingWriter as the writer underneath. A run leaves two results to compare:
 * the text logged and what reached that writer. The tests expect them to differ in places, as when
 * a status set too late shows in the log but not in the answer.
 */
#include "pipeline/logging_middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "captured_stream.h"
#include "pipeline/middleware.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "test_request.h"

namespace {

using namespace naj;

// Runs `handler` inside loggingMiddleware and returns the writes it made to
// standard output.
std::vector<std::string> runLogged(const Handler& handler, RecordingWriter& writer,
                                   Request& request) {
  CapturedStream out(STDOUT_FILENO);
  finished(loggingMiddleware(handler)(writer, request));
  // Collected while the capture is still in place: writes() does not wait for more, and the
  // destructor closes the reading end.
  return out.writes();
}

// The status and size fields: the end of the line after the request field.
std::string statusAndSize(const std::string& line) {
  // The last quote closes the request field even when the target holds an escaped one. Two further
  // on skips it and the space, leaving "200 5" and the newline, for example.
  size_t quote = line.rfind('"');
  return quote == std::string::npos ? line : line.substr(quote + 2);
}

// Depends on the TZ in force, so the caller sets it first: with "XYZ-2", two hours east of UTC,
// time 0 gives [01/Jan/1970:02:00:00 +0200].
std::string formatLocal(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "[%d/%b/%Y:%H:%M:%S %z]", &local);
  return buffer;
}

}  // namespace

TEST(LoggingMiddleware, WritesOneLineInOneWriteWithTheTimeTakenBeforeTheHandler) {
  ::setenv("TZ", "XYZ-2", 1);
  ::tzset();
  Request request =
      makeRequest("GET", "/download/driver/a%20b.bin?x=\"", "/download/driver/a b.bin");
  request.remoteAddr = "192.0.2.7:41234";
  request.url.user = "bob";
  RecordingWriter writer;
  std::time_t before = std::time(nullptr);
  std::time_t handlerEntered = 0;
  auto handler = [&](AnswerWriter& w, Request& r) {
    handlerEntered = std::time(nullptr);
    // The logged time is the start: wait until the clock has moved on, and
    // change the parsed target, which the line must not show.
    while (std::time(nullptr) == handlerEntered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.url.user = "mallory";
    w.write("hello");
  };

  std::vector<std::string> writes = runLogged(handler, writer, request);

  ASSERT_EQ(writes.size(), 1u);
  const std::string& line = writes[0];
  std::string head = "192.0.2.7 - bob ";
  // The raw target is expected, with %20 kept and the quote escaped; 200 stands although the
  // handler sets no status, and 5 is the length of "hello".
  std::string tail = " \"GET /download/driver/a%20b.bin?x=\\\" HTTP/1.1\" 200 5\n";
  // Keeps the unsigned subtractions below from wrapping on a short line.
  ASSERT_GT(line.size(), head.size() + tail.size()) << line;
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  std::string time = line.substr(head.size(), line.size() - head.size() - tail.size());
  // The second may tick between taking "before" and entering the handler, so either is right; a
  // time read after the handler would match neither.
  EXPECT_TRUE(time == formatLocal(before) || time == formatLocal(handlerEntered))
      << "logged " << time << ", handler entered " << formatLocal(handlerEntered);
  EXPECT_EQ(writer.body, "hello");
}

TEST(LoggingMiddleware, RecordsTheLastStatusAndTheBytesTheWriterAccepted) {
  struct Case {
    const char* name;
    bool headRequest;
    // A limit across all writes: with 3, "hello" counts 3 and "more" adds none.
    size_t acceptLimit;
    Handler handler;
    // What the writer underneath ends with: 0 when the handler did nothing, though the log then
    // says 200.
    int sentStatus;
    const char* logged;
  };
  const Case cases[] = {
      {"nothing written", false, SIZE_MAX, [](AnswerWriter&, Request&) {}, 0, "200 0\n"},
      {"status then body", false, SIZE_MAX,
       [](AnswerWriter& w, Request&) {
         w.setStatus(404);
         w.write("not here\n");
       },
       404, "404 9\n"},
      {"last status wins in the log", false, SIZE_MAX,
       [](AnswerWriter& w, Request&) {
         w.setStatus(201);
         w.setStatus(404);
       },
       201, "404 0\n"},
      {"status after the body", false, SIZE_MAX,
       [](AnswerWriter& w, Request&) {
         w.write("ab");
         // The write above has already sent 200, so this changes the log alone.
         w.setStatus(500);
       },
       200, "500 2\n"},
      {"only accepted bytes count", false, 3,
       [](AnswerWriter& w, Request&) {
         w.write("hello");
         w.write("more");
       },
       200, "200 3\n"},
      {"discarded HEAD bytes count", true, SIZE_MAX,
       [](AnswerWriter& w, Request&) { w.write("hello"); }, 200, "200 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = makeRequest(c.headRequest ? "HEAD" : "GET", "/x", "/x");
    RecordingWriter writer;
    writer.headRequest = c.headRequest;
    writer.acceptLimit = c.acceptLimit;
    std::vector<std::string> writes = runLogged(c.handler, writer, request);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(statusAndSize(writes[0]), c.logged) << writes[0];
    EXPECT_EQ(writer.status, c.sentStatus);
  }
}

TEST(LoggingMiddleware, PassesFileTransfersAndFlushesThroughWithoutCountingThem) {
  Request request = makeRequest("GET", "/download/driver/tool.exe", "/download/driver/tool.exe");
  RecordingWriter writer;
  writer.sendFileResult = 4096;
  std::uint64_t reported = 0;
  auto handler = [&](AnswerWriter& w, Request&) {
    w.header().set("Content-Length", "4096");
    w.setStatus(200);
    w.flush();
    // Three different numbers, so that swapped arguments would show in the recorded transfer.
    reported = finished(w.sendFile(7, 100, 4096));
  };
  std::vector<std::string> writes = runLogged(handler, writer, request);
  ASSERT_EQ(writes.size(), 1u);
  // The handler gets 4096 as the result, yet the logged size stays 0.
  EXPECT_EQ(statusAndSize(writes[0]), "200 0\n");
  EXPECT_EQ(reported, 4096u);
  ASSERT_EQ(writer.fileTransfers.size(), 1u);
  EXPECT_EQ(writer.fileTransfers[0].fd, 7);
  EXPECT_EQ(writer.fileTransfers[0].offset, 100u);
  EXPECT_EQ(writer.fileTransfers[0].length, 4096u);
  EXPECT_EQ(writer.flushes, 1);
  EXPECT_EQ(writer.sentHeaders.get("Content-Length"), "4096");
}
