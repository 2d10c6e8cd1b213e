// What clients see of the listener itself: its own error answers byte for
// byte, OPTIONS *, persistent and concurrent connections.
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// Waits until the request log's last line is that of `target`, so that every
// line of an earlier request is in the log too.
::testing::AssertionResult loggedLast(const Service& service, std::string_view target) {
  // The space before the target and the protocol with its closing quote after it pin the match to
  // the whole target: a wait for "/download/mgrcert/" is not met by a line for
  // "/download/mgrcert".
  std::string quoted = " " + std::string(target) + " HTTP/1.1\"";
  // 500 tries with a 10 ms pause after each give the log about five seconds to catch up before the
  // wait fails.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> lines = service.requestLogLines();
    // The emptiness test has to come first, as back() on an empty vector is undefined.
    if (!lines.empty() && lines.back().find(quoted) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "no request-log line for " << target << "; request log:\n"
                                       << service.requestLog();
}

// Status and body are separate because they can differ, as in the 501 case below. There is no
// Content-Length, so only the close marks the end of the body, and callers compare it with what
// readUntilClose returns.
std::string plainAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         "Connection: close\r\n\r\n" + body;
}

TEST_F(ServiceTest, UnparsableRequestsGetTheExactErrorAnswerAndAClose) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  // Each of these texts is used twice, in the status line and as the body.
  const std::string missingHost = "400 Bad Request: missing required Host header";
  const std::string tooManyHosts = "400 Bad Request: too many Host headers";
  const std::string malformedHost = "400 Bad Request: malformed Host header";
  const std::string badName = "400 Bad Request: invalid header name";
  const std::string badValue = "400 Bad Request: invalid header value";
  const std::string badVersion = "400 Bad Request: unsupported protocol version";
  // Every request ends with a blank line, so it is answered for its content and not left waiting
  // for more of the head. In "a\x01z" the z also ends the hex escape, which would swallow any hex
  // digit placed there.
  const Case cases[] = {
      {"no Host in 1.1", "GET /download/mgrcert HTTP/1.1\r\n\r\n",
       plainAnswer(missingHost, missingHost)},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       plainAnswer(tooManyHosts, tooManyHosts)},
      {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       plainAnswer(malformedHost, malformedHost)},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
       plainAnswer(badName, badName)},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-Value: a\x01z\r\n\r\n",
       plainAnswer(badValue, badValue)},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       plainAnswer(badVersion, badVersion)},
      {"HTTP/3.1 request line", "GET / HTTP/3.1\r\nHost: a\r\n\r\n",
       plainAnswer(badVersion, badVersion)},
      {"no request line", "\x01\x02\x03\r\n\r\n",
       plainAnswer("400 Bad Request", "400 Bad Request")},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       plainAnswer("501 Not Implemented", "Unsupported transfer encoding")},
  };
  // One service handles all cases, so the empty request log at the end speaks for every one of
  // them.
  Service service;
  ASSERT_TRUE(service.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, because the expected answer ends with the service
    // closing it.
    Connection connection;
    connection.send(c.request);
    EXPECT_EQ(connection.readUntilClose(), c.answer);
  }
  // None of them reached the router.
  EXPECT_EQ(service.requestLog(), "");
}

TEST_F(ServiceTest, OversizedRequestHeadGetsTheExact431Answer) {
  Service service;
  ASSERT_TRUE(service.start());
  Connection connection;
  std::string head = "GET /download/mgrcert HTTP/1.1\r\nHost: a\r\nX-Filler: ";
  // The filler alone is 1 MiB plus 4 KiB (1048576 + 4096 bytes); the request line and the other
  // header come on top.
  head.append(1052672, 'a');
  head.append("\r\n\r\n");
  // The service stops reading at its limit, so send from another thread while
  // this one reads the answer.
  std::thread sender([&] { connection.send(head); });
  std::string answer = connection.readUntilClose();
  // The join comes before the check because the thread uses connection and head by reference, and
  // destroying a std::thread that is still joinable terminates the program.
  sender.join();
  EXPECT_EQ(answer,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(ServiceTest, ExpectOtherThanContinueGets417AndAClose) {
  Service service;
  ASSERT_TRUE(service.start());
  Connection connection;
  connection.send("GET /download/mgrcert HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n");
  std::optional<Answer> answer = connection.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 417);
  EXPECT_EQ(answer->header("Connection"), "close");
  // The header only announces the close; this checks that it happens.
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(ServiceTest, OptionsStarIsAnsweredByTheServerWithoutALogLine) {
  Service service;
  ASSERT_TRUE(service.start());
  Connection connection;
  // The five body bytes have to be read off the connection although the answer does not need them.
  // Left there, they would run into the next request line as "helloGET ...".
  connection.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  std::optional<Answer> options = connection.readAnswer();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header("Content-Length"), "0");
  EXPECT_TRUE(options->header("Date"));

  // The body was consumed: the next request on the connection parses.
  connection.send(requestText("GET", "/download/marker/"));
  std::optional<Answer> next = connection.readAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
  // This request serves as a marker in the log. Once its line is the last one, a total of one line
  // proves that neither the OPTIONS request nor the 404 before it was logged.
  connection.send(requestText("GET", "/download/mgrcert/"));
  ASSERT_TRUE(connection.readAnswer());
  ASSERT_TRUE(loggedLast(service, "/download/mgrcert/"));
  EXPECT_EQ(service.requestLogLines().size(), 1u) << service.requestLog();
}

TEST_F(ServiceTest, PipelinedRequestsAreAnsweredInOrder) {
  Service service;
  ASSERT_TRUE(service.start());
  Connection connection;
  // All five requests leave in one send, before any answer is read. The "abc" after the POST is
  // its body, which must be skipped even though the method is refused, or the OPTIONS request
  // behind it would not parse.
  connection.send(requestText("GET", "/download/driver/first/") + requestText("GET", "/elsewhere") +
                  requestText("HEAD", "/download/mgrcert/") +
                  requestText("POST", "/download/mgrcert", "Content-Length: 3\r\n") + "abc" +
                  "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  struct Expected {
    // Passed on to readAnswer: an answer to HEAD has no body whatever its headers say, so the
    // reader must not take the next answer's bytes for one.
    bool head;
    int status;
    // Null means that Location is not checked, not that it must be absent.
    const char* location;
  };
  const Expected expected[] = {{false, 301, "/download/driver/first"},
                               {false, 404, nullptr},
                               {true, 301, "/download/mgrcert"},
                               {false, 405, nullptr},
                               {false, 200, nullptr}};
  for (const Expected& e : expected) {
    std::optional<Answer> answer = connection.readAnswer(e.head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, e.status) << answer->raw;
    if (e.location != nullptr) {
      EXPECT_EQ(answer->header("Location"), e.location);
    }
  }
  // Nothing may follow the fifth answer, and neither the 404 nor the 405 may have cost the client
  // its connection.
  EXPECT_TRUE(connection.staysOpenAndQuiet(200ms));
}

TEST_F(ServiceTest, SilentAndPartialConnectionsDoNotHoldUpOthers) {
  Service service;
  ASSERT_TRUE(service.start());
  Connection silent;
  Connection partial;
  // The head breaks off in the middle of the name "Host", so the service has to keep an unfinished
  // request while it serves others.
  partial.send("GET /download/driver/late/ HTTP/1.1\r\nHo");

  // Must be answered while both other connections are still waiting.
  EXPECT_EQ(fetch("/download/mgrcert/").status, 301);

  EXPECT_TRUE(silent.staysOpenAndQuiet(500ms));
  // Completes "Ho" to "Host: a". The redirect below names the target sent in the first piece,
  // which shows that both pieces were joined.
  partial.send("st: a\r\n\r\n");
  std::optional<Answer> late = partial.readAnswer();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->header("Location"), "/download/driver/late");
  // A kept connection between requests stays open as well.
  EXPECT_TRUE(partial.staysOpenAndQuiet(500ms));
  // The connection that has been idle since it was opened can still make its first request.
  silent.send(requestText("GET", "/nowhere"));
  std::optional<Answer> afterSilence = silent.readAnswer();
  ASSERT_TRUE(afterSilence);
  EXPECT_EQ(afterSilence->status, 404);
}

TEST_F(ServiceTest, AnswersCarryAnImfFixdateDate) {
  Service service;
  ASSERT_TRUE(service.start());
  Answer answer = fetch("/nowhere");
  // The header is an optional, so it has to be present before it is dereferenced below.
  ASSERT_TRUE(answer.header("Date"));
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  const std::regex imfFixdate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  // regex_match requires the whole value to fit, with nothing before or after it. Only the form is
  // checked: a weekday that does not belong to the date would pass.
  EXPECT_TRUE(std::regex_match(*answer.header("Date"), imfFixdate)) << *answer.header("Date");
}

}  // namespace
}  // namespace e2e
