// The head of an answer as it goes on the wire, byte for byte.
#include "http/answer_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace naj;

// A fixed date, so that whole heads can be compared as strings.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The text already in the output shows that writeAnswerHead() appends and leaves what was there.
std::string head(int status, const Headers& fields, const AnswerFraming& framing,
                 std::string_view sniffedType = {}) {
  std::string out = "before|";
  writeAnswerHead(status, fields, framing, sniffedType, kDate, &out);
  return out;
}

// `added` says that the server supplied the length and has to write the field itself. When it is
// false, a length alone produces no Content-Length line.
AnswerFraming framing(AnswerFraming::Body body, AnswerFraming::Connection connection,
                      std::optional<std::uint64_t> length = std::nullopt, bool added = false) {
  AnswerFraming result;
  result.body = body;
  result.connection = connection;
  result.length = length;
  result.lengthAdded = added;
  return result;
}

using Body = AnswerFraming::Body;
using Connection = AnswerFraming::Connection;

// The handler's fields come first, in the order they were added, then the server's. A name with a
// space drops its field, blanks around a value are trimmed, and each CR or LF inside a value
// becomes one space, so "\r\n" leaves two.
TEST(WriteAnswerHead, WritesTheStatusTheHandlersFieldsAndTheServersInOrder) {
  Headers fields;
  fields.add("X-One", "1");
  fields.add("x-two", " 2 ");
  fields.add("Bad Name", "dropped");
  fields.add("X-Note", "a\r\nInjected: yes\nb");
  EXPECT_EQ(head(200, fields, framing(Body::kLength, Connection::kClose, 5, true), "text/plain"),
            "before|HTTP/1.1 200 OK\r\n"
            "X-One: 1\r\n"
            "x-two: 2\r\n"
            "X-Note: a  Injected: yes b\r\n"
            "Content-Type: text/plain\r\n"
            "Connection: close\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 5\r\n"
            "\r\n");
}

// No sniffed type is passed here, so no case expects a Content-Type line.
TEST(WriteAnswerHead, AddsOnlyWhatTheFramingAndTheFieldsLeaveToTheServer) {
  struct Case {
    const char* name;
    int status;
    AnswerFraming framing;
    // Adds the handler's own Date, "x", which must go out unchanged and keep the server from
    // adding kDate.
    bool handlerDate;
    std::string expected;
  };
  const Case cases[] = {
      {"chunked and kept", 200, framing(Body::kChunked, Connection::kAsSet), false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"1.0 keep-alive", 404, framing(Body::kLength, Connection::kKeepAlive, 0, true), false,
       "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n"},
      {"the handler's length and Date", 200,
       framing(Body::kLength, Connection::kOmitted, 3000, false), true,
       "HTTP/1.1 200 OK\r\nDate: x\r\n\r\n"},
      {"no reason phrase", 599, framing(Body::kNone, Connection::kAsSet), true,
       "HTTP/1.1 599 status code 599\r\nDate: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Headers fields;
    if (c.handlerDate) fields.add("Date", "x");
    std::string out;
    writeAnswerHead(c.status, fields, c.framing, {}, kDate, &out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
