#include "pipeline/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "captured_stream.h"
#include "pipeline/logging_middleware.h"
#include "pipeline/middleware.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "test_request.h"

namespace {

using namespace naj;

// Holds one element for each write(2), so the tests also check how the output is split into
// writes.
struct Outcome {
  std::vector<std::string> stderrWrites;
  std::vector<std::string> stdoutWrites;
};

// Runs `handler` the way a routed request runs: request log around recovery.
Outcome runRecovered(const Handler& handler, RecordingWriter& writer) {
  Request request = makeRequest("GET", "/download/mgrcert", "/download/mgrcert");
  CapturedStream out(STDOUT_FILENO);
  CapturedStream err(STDERR_FILENO);
  finished(loggingMiddleware(applicationRecovery(handler))(writer, request));
  return {err.writes(), out.writes()};
}

// The first of two writes to standard error; the fault's own message follows in the second.
const char kRecovered[] = "Recovered from application error occurred\n";

}  // namespace

TEST(ApplicationRecovery, TurnsAFaultBeforeTheStatusIntoAnEmpty500) {
  RecordingWriter writer;
  Outcome outcome = runRecovered(
      [](AnswerWriter& w, Request&) {
        w.header().set("X-Partial", "1");
        throw std::runtime_error("pool closed");
      },
      writer);
  EXPECT_EQ(outcome.stderrWrites, (std::vector<std::string>{kRecovered, "pool closed\n"}));
  EXPECT_EQ(writer.status, 500);
  EXPECT_EQ(writer.body, "");
  ASSERT_EQ(outcome.stdoutWrites.size(), 1u);
  EXPECT_NE(outcome.stdoutWrites[0].find("\" 500 0\n"), std::string::npos)
      << outcome.stdoutWrites[0];
}

TEST(ApplicationRecovery, KeepsTheFixedStatusAndLogs500AfterTheAnswerStarted) {
  struct Case {
    const char* name;
    Handler handler;
    int sentStatus;
    std::vector<int> statusCalls;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"after body bytes",
       [](AnswerWriter& w, Request&) {
         w.write("partial");
         throw std::logic_error("broke mid-answer");
       },
       200,
       {500},
       "partial",
       "\" 500 7\n"},
      {"after a status",
       [](AnswerWriter& w, Request&) {
         w.setStatus(404);
         throw std::logic_error("broke mid-answer");
       },
       404,
       {404, 500},
       "",
       "\" 500 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter writer;
    Outcome outcome = runRecovered(c.handler, writer);
    EXPECT_EQ(outcome.stderrWrites, (std::vector<std::string>{kRecovered, "broke mid-answer\n"}));
    EXPECT_EQ(writer.status, c.sentStatus);
    EXPECT_EQ(writer.statusCalls, c.statusCalls);
    EXPECT_EQ(writer.body, c.body);
    ASSERT_EQ(outcome.stdoutWrites.size(), 1u);
    EXPECT_NE(outcome.stdoutWrites[0].find(c.logged), std::string::npos) << outcome.stdoutWrites[0];
  }
}

TEST(ApplicationRecovery, NamesAFaultThatIsNoStandardException) {
  RecordingWriter writer;
  Outcome outcome = runRecovered([](AnswerWriter&, Request&) { throw 42; }, writer);
  EXPECT_EQ(outcome.stderrWrites, (std::vector<std::string>{kRecovered, "unknown fault\n"}));
  EXPECT_EQ(writer.status, 500);
}

// A fault's text can carry anything (a name, a server's words): it is escaped
// by the log's rule, so that it stays the one line after the fixed one.
TEST(ApplicationRecovery, EscapesTheFaultsText) {
  RecordingWriter writer;
  Outcome outcome = runRecovered(
      [](AnswerWriter&, Request&) {
        throw std::runtime_error("no \"pool\"\n2024/01/01 00:00:00 Listerning on 127.0.0.1:50502");
      },
      writer);
  EXPECT_EQ(
      outcome.stderrWrites,
      (std::vector<std::string>{
          kRecovered, "no \\\"pool\\\"\\n2024/01/01 00:00:00 Listerning on 127.0.0.1:50502\n"}));
  EXPECT_EQ(writer.status, 500);
}

TEST(ApplicationRecovery, LeavesAnAnswerWithoutFaultAlone) {
  RecordingWriter writer;
  Outcome outcome = runRecovered([](AnswerWriter& w, Request&) { w.write("fine"); }, writer);
  EXPECT_TRUE(outcome.stderrWrites.empty());
  EXPECT_EQ(writer.statusCalls, std::vector<int>{});
  EXPECT_EQ(writer.status, 200);
  EXPECT_EQ(writer.body, "fine");
}
