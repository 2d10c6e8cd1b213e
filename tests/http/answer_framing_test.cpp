// Answer framing over real sockets: lengths, chunked coding, close-delimited
// bodies, HEAD, sniffing, persistence.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http_client.h"

namespace {

using namespace naj;

// Marks a header that must be missing. It is recognised by comparing pointers, so that comparison
// has to come before the value is made into a string_view, which must not be built from null.
constexpr const char* kAbsent = nullptr;

struct HeaderExpectation {
  const char* name;
  const char* value;  // kAbsent: the header must not be there; "*": any value
};

// One exchange: the raw request, what the handler does, and then the status line, headers, body
// and fate of the connection that the client must see.
struct FramingCase {
  const char* name;
  std::string request;
  std::function<void(AnswerWriter&)> handler;
  const char* statusLine;
  // Headers that are not listed here are not checked; an empty list, as in the 599 case, checks
  // none.
  std::vector<HeaderExpectation> headers;
  std::string body;
  // True: a second request on the same connection must be answered. False: the server must close
  // it.
  bool connectionKept;
};

std::string text(size_t length, char fill = 'a') { return std::string(length, fill); }

// HTTP/1.1 keeps a connection unless told otherwise, while 1.0 closes it unless keep-alive is
// asked for, so the same handler can lead to different framing and a different end.
const char* kGet11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const char* kHead11 = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
const char* kGet10 = "GET / HTTP/1.0\r\n\r\n";
const char* kGet10KeepAlive = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";

// The rows turn on whether the body's length is known when the head goes out. Up to 2048 bytes the
// server counts the body itself and sends a length; beyond that, 1.1 gets chunked coding and 1.0 a
// body that ends with the connection. A HEAD answer over the limit carries neither length nor
// coding. A length set by the handler or an early flush overrides the count.
std::vector<FramingCase> framingCases() {
  return {
      {"short body gets a length and a sniffed type",
       kGet11,
       [](AnswerWriter& w) { w.write("hello"); },
       "HTTP/1.1 200 OK",
       {{"Content-Length", "5"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Date", "*"},
        {"Transfer-Encoding", kAbsent},
        {"Connection", kAbsent}},
       "hello",
       true},
      {"2048 bytes in pieces still get a length",
       kGet11,
       [](AnswerWriter& w) {
         // 1000 + 1048 = 2048 bytes, the largest body in the table that the server sizes by
         // itself.
         w.write(text(1000));
         w.write(text(1048));
       },
       "HTTP/1.1 200 OK",
       {{"Content-Length", "2048"}, {"Transfer-Encoding", kAbsent}},
       text(2048),
       true},
      {"2049 bytes go chunked",
       kGet11,
       [](AnswerWriter& w) {
         // 1000 + 1049 = 2049 bytes, one more than the case above. The second piece is made of 'b'
         // so that swapped or repeated pieces would show in the body.
         w.write(text(1000));
         w.write(text(1049, 'b'));
       },
       "HTTP/1.1 200 OK",
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", "chunked"}},
       text(1000) + text(1049, 'b'),
       true},
      {"one large write goes chunked",
       kGet11,
       [](AnswerWriter& w) { w.write(text(100000)); },
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "chunked"}},
       text(100000),
       true},
      {"a length set by the handler is kept",
       kGet11,
       [](AnswerWriter& w) {
         // 3000 bytes would go chunked if the handler had not announced the length.
         w.header().set("Content-Length", "3000");
         w.write(text(3000));
       },
       "HTTP/1.1 200 OK",
       {{"Content-Length", "3000"}, {"Transfer-Encoding", kAbsent}},
       text(3000),
       true},
      {"empty body gets length 0 and no type",
       kGet11,
       [](AnswerWriter&) {},
       "HTTP/1.1 200 OK",
       {{"Content-Length", "0"}, {"Content-Type", kAbsent}},
       "",
       true},
      {"status alone",
       kGet11,
       [](AnswerWriter& w) { w.setStatus(404); },
       "HTTP/1.1 404 Not Found",
       {{"Content-Length", "0"}},
       "",
       true},
      {"status without a reason phrase",
       kGet11,
       [](AnswerWriter& w) { w.setStatus(599); },
       "HTTP/1.1 599 status code 599",
       {},
       "",
       true},
      {"handler's type is not sniffed over",
       kGet11,
       [](AnswerWriter& w) {
         // The lower-case name must still count as the content type: "<html>" would otherwise be
         // sniffed as text/html.
         w.header().set("content-type", "application/x-thing");
         w.write("<html>");
       },
       "HTTP/1.1 200 OK",
       {{"content-type", "application/x-thing"}},
       "<html>",
       true},
      {"html is sniffed from the buffered start",
       kGet11,
       [](AnswerWriter& w) {
         // The tag is split over two writes. "  <HTML" alone lacks the '>' that ends the tag, so
         // the type can be found only in the joined bytes.
         w.write("  <HTML");
         w.write("><body>x</body></html>");
       },
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html; charset=utf-8"}},
       "  <HTML><body>x</body></html>",
       true},
      {"flush fixes chunked coding",
       kGet11,
       [](AnswerWriter& w) {
         // Six bytes would normally get a length, but the flush sends the head while only "abc" is
         // known.
         w.write("abc");
         w.flush();
         w.write("def");
       },
       "HTTP/1.1 200 OK",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", kAbsent}},
       "abcdef",
       true},
      {"304 drops length and type",
       kGet11,
       [](AnswerWriter& w) {
         // The type is set before the status, so it is present when the head is made and must be
         // taken out there. The written body must not reach the wire either.
         w.header().set("Content-Type", "text/plain");
         w.setStatus(304);
         w.write("ignored");
       },
       "HTTP/1.1 304 Not Modified",
       {{"Content-Type", kAbsent}, {"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}},
       "",
       true},
      {"204 has no length",
       kGet11,
       [](AnswerWriter& w) { w.setStatus(204); },
       "HTTP/1.1 204 No Content",
       {{"Content-Length", kAbsent}},
       "",
       true},
      {"headers set after the status are not sent",
       kGet11,
       [](AnswerWriter& w) {
         // setStatus() fixes the headers: X-Before is in the map by then, X-After comes too late
         // even though the status is the default 200.
         w.header().set("X-Before", "1");
         w.setStatus(200);
         w.header().set("X-After", "1");
       },
       "HTTP/1.1 200 OK",
       {{"X-Before", "1"}, {"X-After", kAbsent}},
       "",
       true},
      {"line breaks in a value cannot start a header",
       kGet11,
       [](AnswerWriter& w) { w.header().set("X-Note", "a\r\nInjected: yes"); },
       "HTTP/1.1 200 OK",
       {{"X-Note", "a  Injected: yes"}, {"Injected", kAbsent}},
       "",
       true},
      {"a handler's Date is kept",
       kGet11,
       [](AnswerWriter& w) { w.header().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT"); },
       "HTTP/1.1 200 OK",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       "",
       true},
      {"HEAD gets length and type of the body, not the body",
       kHead11,
       [](AnswerWriter& w) { EXPECT_EQ(w.write("hello"), 5u); },
       "HTTP/1.1 200 OK",
       {{"Content-Length", "5"}, {"Content-Type", "text/plain; charset=utf-8"}},
       "",
       true},
      {"empty HEAD has no length",
       kHead11,
       [](AnswerWriter&) {},
       "HTTP/1.1 200 OK",
       {{"Content-Length", kAbsent}},
       "",
       true},
      {"long HEAD is neither sized nor chunked",
       kHead11,
       [](AnswerWriter& w) { w.write(text(5000)); },
       "HTTP/1.1 200 OK",
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}},
       "",
       true},
      {"1.0 long body runs to the close",
       kGet10,
       [](AnswerWriter& w) { w.write(text(3000)); },
       "HTTP/1.1 200 OK",
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", kAbsent}, {"Connection", kAbsent}},
       text(3000),
       false},
      {"1.0 short body closes without keep-alive",
       kGet10,
       [](AnswerWriter& w) { w.write("hi"); },
       "HTTP/1.1 200 OK",
       {{"Content-Length", "2"}, {"Connection", kAbsent}},
       "hi",
       false},
      {"1.0 keep-alive with a known length",
       kGet10KeepAlive,
       [](AnswerWriter& w) { w.write("hi"); },
       "HTTP/1.1 200 OK",
       {{"Content-Length", "2"}, {"Connection", "keep-alive"}},
       "hi",
       true},
      {"1.0 keep-alive with an unknown length closes",
       kGet10KeepAlive,
       [](AnswerWriter& w) { w.write(text(3000)); },
       "HTTP/1.1 200 OK",
       {{"Connection", kAbsent}, {"Content-Length", kAbsent}},
       text(3000),
       false},
      {"1.1 client asks to close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](AnswerWriter& w) { w.write("hi"); },
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       "hi",
       false},
      {"handler asks to close",
       kGet11,
       [](AnswerWriter& w) { w.header().set("Connection", "close"); },
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       "",
       false},
  };
}

// Each case gets its own server and connection, so a closed connection cannot affect the next one.
// A failed ASSERT leaves the whole test, and the cases after it do not run.
TEST(AnswerFraming, FramesEachAnswerAsTheRequestAndHandlerAllow) {
  // The loop keeps the returned vector alive, so the reference to c that the server's handler
  // captures stays valid for the server's whole life.
  for (const FramingCase& c : framingCases()) {
    SCOPED_TRACE(c.name);
    TestServer server([&c](AnswerWriter& w, Request&) { c.handler(w); });
    HttpClient client(server.port());
    client.send(c.request);
    // The client has to know that the request was HEAD: the answer may announce Content-Length 5
    // with no body behind it. rfind() from position 0 matches only at the start.
    bool head = c.request.rfind("HEAD", 0) == 0;
    std::optional<Answer> answer = client.readAnswer(head);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, c.statusLine);
    for (const HeaderExpectation& expected : c.headers) {
      std::optional<std::string_view> value = answer->headers.find(expected.name);
      if (expected.value == kAbsent) {
        // The message is built only when the check fails, that is when there is a value to
        // dereference.
        EXPECT_FALSE(value.has_value()) << expected.name << ": " << *value;
      } else if (std::string_view(expected.value) == "*") {
        // For values that change from run to run, such as the Date.
        EXPECT_TRUE(value.has_value()) << expected.name;
      } else {
        // ASSERT rather than EXPECT, since the next line dereferences the value.
        ASSERT_TRUE(value.has_value()) << expected.name;
        EXPECT_EQ(*value, expected.value) << expected.name;
      }
    }
    if (c.body != "" || answer->body != "") {
      // The sizes are compared on their own, and the bodies inside EXPECT_TRUE, so that a mismatch
      // does not print up to 100000 bytes.
      EXPECT_EQ(answer->body.size(), c.body.size());
      EXPECT_TRUE(answer->body == c.body);
    }
    // This also tests the framing of the first answer: body bytes left over from it would stand
    // where the second status line is expected.
    if (c.connectionKept) {
      // A second request on the same connection is answered.
      client.send(c.request);
      EXPECT_TRUE(client.readAnswer(head).has_value()) << "connection not kept";
    } else {
      // The client sends nothing more, so the close has to come from the server.
      EXPECT_TRUE(client.closedWithin(2000)) << "connection not closed";
    }
  }
}

// Once a length of 10 has gone out, an answer that stops after 3 bytes cannot be completed, and a
// further answer on the connection would be taken for the rest of the body. Closing is the only
// way to show the end.
TEST(AnswerFraming, BodyShorterThanItsLengthEndsTheConnection) {
  TestServer server([](AnswerWriter& w, Request&) {
    w.header().set("Content-Length", "10");
    // 3 bytes fit in the announced 10. The next 8 would make 11, so that write is refused whole
    // and returns 0 rather than taking the 7 that still fit.
    EXPECT_EQ(w.write("abc"), 3u);
    EXPECT_EQ(w.write(text(8)), 0u);  // beyond the announced length
  });
  HttpClient client(server.port());
  client.send(kGet11);
  std::string raw = client.readToClose();  // returns only once the server has closed
  EXPECT_NE(raw.find("\r\nContent-Length: 10\r\n"), std::string::npos) << raw;
  // The last 7 bytes are the end of the head (4) and "abc" (3), so nothing of the refused write
  // followed. The size check comes first because size() - 7 would wrap around on a shorter answer.
  EXPECT_TRUE(raw.size() >= 7 && raw.substr(raw.size() - 7) == "\r\n\r\nabc") << raw;
}

// Checks the shape of the date and not the time: 29 characters, with ", " at 3 after the day name
// and " GMT" at 25.
TEST(AnswerFraming, DateIsAnImfFixdateInGmt) {
  TestServer server([](AnswerWriter&, Request&) {});
  HttpClient client(server.port());
  client.send(kGet11);
  std::optional<Answer> answer = client.readAnswer();
  ASSERT_TRUE(answer.has_value());
  std::string date(answer->headers.get("Date"));
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ") << date;
  // substr() throws when it starts past the end; the length asserted above rules that out.
  EXPECT_EQ(date.substr(25), " GMT") << date;
}

}  // namespace
