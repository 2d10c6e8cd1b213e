// The answer-framing rules as a table: what the head of each kind of answer
// announces and whether the connection is kept.
#include <gtest/gtest.h>

#include <string>

#include "http/answer_framing.h"

namespace {

using namespace naj;

// A framing as one comparable text: how the body is delimited, the length
// announced and by whom, the fields dropped or added, and "keep" or "close".
std::string describe(const AnswerFraming& framing) {
  std::string text;
  switch (framing.body) {
    case AnswerFraming::Body::kNone:
      text = "no body";
      break;
    case AnswerFraming::Body::kLength:
      text = "length";
      break;
    case AnswerFraming::Body::kChunked:
      text = "chunked";
      break;
    case AnswerFraming::Body::kUntilClose:
      text = "until close";
      break;
  }
  if (framing.length) {
    text += ", " + std::to_string(*framing.length) +
            (framing.lengthAdded ? " by the server" : " by the handler");
  }
  if (framing.dropHandlerLength) text += ", drops Content-Length";
  if (framing.dropContentType) text += ", drops Content-Type";
  switch (framing.connection) {
    case AnswerFraming::Connection::kAsSet:
      break;
    case AnswerFraming::Connection::kClose:
      text += ", Connection: close";
      break;
    case AnswerFraming::Connection::kKeepAlive:
      text += ", Connection: keep-alive";
      break;
    case AnswerFraming::Connection::kOmitted:
      text += ", no Connection";
      break;
  }
  text += framing.closeAfter ? ", close" : ", keep";
  return text;
}

struct FramingRow {
  const char* rule;
  AnswerFacts facts;
  const char* framing;
};

// Facts not named in a row are those of a GET over HTTP/1.1 answered 200 by
// a handler that set none of the fields.
const FramingRow kRows[] = {
    // A body still buffered whole when the handler ends gets the server's length.
    {"short body", {.buffered = 5, .handlerDone = true}, "length, 5 by the server, keep"},
    {"a full buffer", {.buffered = 2048, .handlerDone = true}, "length, 2048 by the server, keep"},
    {"empty body", {.buffered = 0, .handlerDone = true}, "length, 0 by the server, keep"},
    {"empty body of a status",
     {.status = 404, .handlerDone = true},
     "length, 0 by the server, keep"},
    {"205 may have a body", {.status = 205, .handlerDone = true}, "length, 0 by the server, keep"},
    // A longer body, or one flushed before the end, is chunked for HTTP/1.1.
    {"more than the buffer", {.buffered = 2049, .handlerDone = true}, "chunked, keep"},
    {"buffer overflowed", {.buffered = 1000}, "chunked, keep"},
    {"flushed before the end", {.buffered = 3}, "chunked, keep"},
    // ... and runs to the close for HTTP/1.0.
    {"1.0 long body", {.atLeast11 = false, .buffered = 100}, "until close, no Connection, close"},
    {"1.0 short body",
     {.atLeast11 = false, .buffered = 2, .handlerDone = true},
     "length, 2 by the server, no Connection, close"},
    // Unless the handler set a length itself.
    {"handler's length",
     {.declaredLength = 3000, .buffered = 100},
     "length, 3000 by the handler, keep"},
    {"handler's length, all buffered",
     {.declaredLength = 5, .buffered = 5, .handlerDone = true},
     "length, 5 by the handler, keep"},
    {"handler's length of 0",
     {.declaredLength = 0, .handlerDone = true},
     "length, 0 by the handler, keep"},
    {"1.0 with the handler's length",
     {.atLeast11 = false, .declaredLength = 3000},
     "length, 3000 by the handler, no Connection, close"},
    // HEAD: the length a GET would get, never a body; an empty one claims none.
    {"HEAD",
     {.isHead = true, .buffered = 5, .handlerDone = true},
     "no body, 5 by the server, keep"},
    {"empty HEAD", {.isHead = true, .handlerDone = true}, "no body, keep"},
    {"long HEAD", {.isHead = true, .buffered = 100}, "no body, keep"},
    {"HEAD with the handler's length",
     {.isHead = true, .declaredLength = 3000},
     "no body, 3000 by the handler, keep"},
    {"1.0 long HEAD",
     {.isHead = true, .atLeast11 = false, .buffered = 100},
     "no body, no Connection, close"},
    // 1xx, 204 and 304 have no body: the handler's length goes, 304's type too.
    {"204", {.status = 204, .handlerDone = true}, "no body, drops Content-Length, keep"},
    {"204 with a length",
     {.status = 204, .declaredLength = 10, .handlerDone = true},
     "no body, drops Content-Length, keep"},
    {"204 flushed", {.status = 204}, "no body, drops Content-Length, keep"},
    {"304",
     {.status = 304, .declaredLength = 10, .handlerDone = true},
     "no body, drops Content-Length, drops Content-Type, keep"},
    {"100", {.status = 100, .handlerDone = true}, "no body, drops Content-Length, keep"},
    {"199", {.status = 199, .handlerDone = true}, "no body, drops Content-Length, keep"},
    {"200 is not 1xx", {.status = 200, .handlerDone = true}, "length, 0 by the server, keep"},
    // HTTP/1.1 keeps the connection unless someone asks to close.
    {"client or server asks to close",
     {.closeAfter = true, .buffered = 2, .handlerDone = true},
     "length, 2 by the server, Connection: close, close"},
    {"handler asks to close",
     {.handlerConnection = true, .handlerAsksClose = true, .buffered = 2, .handlerDone = true},
     "length, 2 by the server, close"},
    {"handler asks to close too",
     {.closeAfter = true, .handlerConnection = true, .handlerAsksClose = true, .handlerDone = true},
     "length, 0 by the server, close"},
    {"handler's other Connection on a closing answer",
     {.closeAfter = true, .handlerConnection = true, .handlerDone = true},
     "length, 0 by the server, Connection: close, close"},
    {"handler's other Connection",
     {.handlerConnection = true, .handlerDone = true},
     "length, 0 by the server, keep"},
    {"chunked and closing",
     {.closeAfter = true, .buffered = 100},
     "chunked, Connection: close, close"},
    // HTTP/1.0 keeps it only on request and with an end known without the close.
    {"1.0 keep-alive",
     {.atLeast11 = false, .http10KeepAlive = true, .buffered = 2, .handlerDone = true},
     "length, 2 by the server, Connection: keep-alive, keep"},
    {"1.0 keep-alive, long body",
     {.atLeast11 = false, .http10KeepAlive = true, .buffered = 100},
     "until close, no Connection, close"},
    {"1.0 keep-alive, handler's length",
     {.atLeast11 = false, .http10KeepAlive = true, .declaredLength = 3000},
     "length, 3000 by the handler, Connection: keep-alive, keep"},
    {"1.0 keep-alive, long HEAD",
     {.isHead = true, .atLeast11 = false, .http10KeepAlive = true, .buffered = 100},
     "no body, Connection: keep-alive, keep"},
    {"1.0 keep-alive, 304",
     {.status = 304, .atLeast11 = false, .http10KeepAlive = true, .handlerDone = true},
     "no body, drops Content-Length, drops Content-Type, Connection: keep-alive, keep"},
    {"1.0 keep-alive, handler's own Connection",
     {.atLeast11 = false, .http10KeepAlive = true, .handlerConnection = true, .handlerDone = true},
     "length, 0 by the server, keep"},
    {"1.0 keep-alive, server closes",
     {.atLeast11 = false, .http10KeepAlive = true, .closeAfter = true, .handlerDone = true},
     "length, 0 by the server, no Connection, close"},
    {"1.0 keep-alive, handler closes",
     {.atLeast11 = false,
      .http10KeepAlive = true,
      .handlerConnection = true,
      .handlerAsksClose = true,
      .handlerDone = true},
     "length, 0 by the server, close"},
    {"1.0 handler's keep-alive unasked",
     {.atLeast11 = false, .handlerConnection = true, .handlerDone = true},
     "length, 0 by the server, no Connection, close"},
};

TEST(DecideFraming, FollowsTheAnswerFramingRules) {
  for (const FramingRow& row : kRows) {
    EXPECT_EQ(describe(decideFraming(row.facts)), row.framing) << row.rule;
  }
}

}  // namespace
