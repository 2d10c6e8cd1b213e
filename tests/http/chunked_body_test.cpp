#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "http/connection.h"

namespace naj {

// The outcome by its name in failure messages.
void PrintTo(ChunkedBodySkipper::Result result, std::ostream* os) {
  switch (result) {
    case ChunkedBodySkipper::Result::kNeedMore:
      *os << "kNeedMore";
      return;
    case ChunkedBodySkipper::Result::kDone:
      *os << "kDone";
      return;
    case ChunkedBodySkipper::Result::kMalformed:
      *os << "kMalformed";
      return;
  }
}

}  // namespace naj

namespace {

using namespace naj;

using Result = ChunkedBodySkipper::Result;

struct Case {
  const char* name;
  std::string bytes;
  Result result;
  size_t consumed;  // for kDone: where the body ends
};

const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\nNEXT", Result::kDone, 15},
    {"two chunks, hex sizes", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", Result::kDone, 35},
    {"empty body", "0\r\n\r\nNEXT", Result::kDone, 5},
    {"extensions and trailers", "3;name=v\r\nabc\r\n0 ; x\r\nTrailer: t\r\n\r\nNEXT", Result::kDone,
     36},
    {"bare LF size lines and end", "3\nabc\r\n0\n\n", Result::kDone, 10},
    {"leading zeros", "0003\r\nabc\r\n0\r\n\r\n", Result::kDone, 16},
    {"unfinished data", "5\r\nhel", Result::kNeedMore, 0},
    {"unfinished trailer", "0\r\nTrailer: t\r\n", Result::kNeedMore, 0},
    {"no size", "\r\nabc\r\n", Result::kMalformed, 0},
    {"size not hex", "g\r\n", Result::kMalformed, 0},
    {"junk after size", "5x\r\nhello\r\n", Result::kMalformed, 0},
    {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", Result::kMalformed, 0},
    {"data without CRLF", "3\r\nabc0\r\n\r\n", Result::kMalformed, 0},
    {"data ended by bare LF", "3\r\nabc\n0\r\n\r\n", Result::kMalformed, 0},
    {"size beyond 64 bits", "10000000000000000\r\n", Result::kMalformed, 0},
    {"largest size", "ffffffffffffffff\r\n", Result::kNeedMore, 0},
    // A chunk line ends in CR LF or a bare LF; a CR anywhere else is a fault.
    {"bare CR after the size", "3a\r\r\n", Result::kMalformed, 0},
    {"bare CR before an extension", "3\r;x\r\nabc\r\n0\r\n\r\n", Result::kMalformed, 0},
    {"bare CR inside an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n", Result::kMalformed, 0},
    {"bare CR in the last chunk's line", "0\r \r\n\r\n", Result::kMalformed, 0},
    {"chunk line ends after its CR", "3\r", Result::kNeedMore, 0},
    // Trailer fields follow the rules of header fields.
    {"two trailer fields, one empty", "0\r\nA: 1\r\nB-c:\r\n\r\nNEXT", Result::kDone, 17},
    {"trailer value with tabs and bytes above ASCII", "0\r\nA:\t x\x80\xff \r\n\r\n", Result::kDone,
     15},
    {"trailer field continued on the next line", "0\r\nA: 1\r\n \tmore\r\n\r\n", Result::kDone, 19},
    {"trailer lines ended by bare LF", "0\nA: 1\n\nNEXT", Result::kDone, 8},
    {"a request after the last chunk is no trailer",
     "0\r\nGET /download/driver/x HTTP/1.1\r\nHost: x\r\n\r\n", Result::kMalformed, 0},
    {"trailer line without a colon", "0\r\nnocolon\r\n\r\n", Result::kMalformed, 0},
    {"blank before the colon", "0\r\nA : 1\r\n\r\n", Result::kMalformed, 0},
    {"trailer field without a name", "0\r\n: v\r\n\r\n", Result::kMalformed, 0},
    {"name not a token", "0\r\nA(b): 1\r\n\r\n", Result::kMalformed, 0},
    {"continuation with no field before it", "0\r\n more\r\n\r\n", Result::kMalformed, 0},
    {"bare CR inside a trailer value", "0\r\nA: 1\r2\r\n\r\n", Result::kMalformed, 0},
    {"two CRs end a trailer line", "0\r\nA: 1\r\r\n\r\n", Result::kMalformed, 0},
    {"bare CR in the empty line", "0\r\n\r\r\n", Result::kMalformed, 0},
    {"bare CR then a field", "0\r\n\rA: 1\r\n\r\n", Result::kMalformed, 0},
    {"control character in a trailer value", "0\r\nA: \x01\r\n\r\n", Result::kMalformed, 0},
    {"DEL in a trailer value", "0\r\nA: \x7f\r\n\r\n", Result::kMalformed, 0},
    {"NUL in a trailer name", std::string("0\r\nA\0: 1\r\n\r\n", 12), Result::kMalformed, 0},
    {"unfinished trailer name", "0\r\nTrail", Result::kNeedMore, 0},
    {"unfinished after a trailer line's CR", "0\r\nA: 1\r", Result::kNeedMore, 0},
    {"unfinished after the empty line's CR", "0\r\nA: 1\r\n\r", Result::kNeedMore, 0},
};

TEST(ChunkedBodySkipper, FindsTheEndOfTheBodyOrTheFault) {
  for (const Case& c : kCases) {
    ChunkedBodySkipper whole;
    size_t consumed = 0;
    Result result = whole.consume(c.bytes, &consumed);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == Result::kDone) {
      EXPECT_EQ(consumed, c.consumed) << c.name;
    }
    if (c.result == Result::kNeedMore) {
      EXPECT_EQ(consumed, c.bytes.size()) << c.name;
    }
  }
}

TEST(ChunkedBodySkipper, GivesTheSameOutcomeForBytesArrivingOneByOne) {
  for (const Case& c : kCases) {
    ChunkedBodySkipper pieces;
    Result result = Result::kNeedMore;
    size_t total = 0;
    for (size_t i = 0; i < c.bytes.size() && result == Result::kNeedMore; ++i) {
      size_t consumed = 0;
      result = pieces.consume(std::string_view(c.bytes).substr(i, 1), &consumed);
      total += consumed;
    }
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == Result::kDone) {
      EXPECT_EQ(total, c.consumed) << c.name;
    }
  }
}

// Trailers are bounded as a request head is: every byte after the last chunk
// line counts, the empty line that ends them included; chunk data does not.
TEST(ChunkedBodySkipper, BoundsTheTrailerSection) {
  struct LimitCase {
    const char* name;
    size_t limit;
    std::string bytes;
    Result result;
  };
  const std::string field = "A: 1\r\n";  // 6 bytes
  const LimitCase cases[] = {
      {"empty trailer at the limit", 2, "0\r\n\r\n", Result::kDone},
      {"empty trailer beyond the limit", 1, "0\r\n\r\n", Result::kMalformed},
      {"one field at the limit", 8, "0\r\n" + field + "\r\n", Result::kDone},
      {"one field a byte beyond the limit", 7, "0\r\n" + field + "\r\n", Result::kMalformed},
      {"an unfinished field beyond the limit", 7, "0\r\nA: 12345", Result::kMalformed},
      {"an unfinished field at the limit", 7, "0\r\nA: 1234", Result::kNeedMore},
      {"chunk data and extensions do not count", 8,
       "10;ext=" + std::string(20, 'e') + "\r\n" + std::string(16, 'd') + "\r\n0\r\n" + field +
           "\r\n",
       Result::kDone},
      {"the connection's limit, reached", kMaxRequestHeadBytes,
       "0\r\nA: " + std::string(kMaxRequestHeadBytes - 7, 'v') + "\r\n\r\n", Result::kDone},
      {"the connection's limit, passed by a byte", kMaxRequestHeadBytes,
       "0\r\nA: " + std::string(kMaxRequestHeadBytes - 6, 'v') + "\r\n\r\n", Result::kMalformed},
  };
  for (const LimitCase& c : cases) {
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{3}}) {
      ChunkedBodySkipper skipper(c.limit);
      Result result = Result::kNeedMore;
      size_t total = 0;
      for (size_t at = 0; at < c.bytes.size() && result == Result::kNeedMore; at += step) {
        size_t consumed = 0;
        result = skipper.consume(std::string_view(c.bytes).substr(at, step), &consumed);
        total += consumed;
      }
      EXPECT_EQ(result, c.result) << c.name << ", reads of " << step;
      if (c.result == Result::kDone) {
        EXPECT_EQ(total, c.bytes.size()) << c.name;
      }
    }
  }
}

// Without a limit of its own, a skipper bounds trailers as the connection
// bounds a request head.
TEST(ChunkedBodySkipper, TakesTheRequestHeadLimitByDefault) {
  const std::string value(kMaxRequestHeadBytes - 7, 'v');
  for (const auto& [extra, expected] :
       {std::pair{std::string(), Result::kDone}, std::pair{std::string("v"), Result::kMalformed}}) {
    ChunkedBodySkipper skipper;
    size_t consumed = 0;
    EXPECT_EQ(skipper.consume("0\r\nA: " + value + extra + "\r\n\r\n", &consumed), expected)
        << extra.size() << " byte(s) beyond the limit";
  }
}

}  // namespace
