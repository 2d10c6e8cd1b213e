/*
 * Checks where the chunked body skipper finds the end of a body and which input it refuses. One
 * table of inputs drives two tests: the first hands over all bytes in one call, the second one
 * byte per call. Both must reach the outcome and end position given in the table.
 */
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace naj;

using Result = ChunkedBodySkipper::Result;

struct Case {
  const char* name;
  std::string bytes;
  Result result;
  size_t consumed;  // for kDone: where the body ends
};

// The first case ends at 15: 3 bytes of size line, 7 of data with its CRLF and 5 for the last
// chunk and the empty line, so NEXT stays unconsumed. Sixteen f digits still fit in 64 bits, while
// 1 followed by sixteen zeros is 2^64 and does not.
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
};

TEST(ChunkedBodySkipper, FindsTheEndOfTheBodyOrTheFault) {
  for (const Case& c : kCases) {
    ChunkedBodySkipper whole;
    size_t consumed = 0;
    Result result = whole.consume(c.bytes, consumed);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == Result::kDone) {
      EXPECT_EQ(consumed, c.consumed) << c.name;
    }
    if (c.result == Result::kNeedMore) {
      // An undecided call has taken its whole input, so the caller goes on with new bytes only.
      EXPECT_EQ(consumed, c.bytes.size()) << c.name;
    }
  }
}

TEST(ChunkedBodySkipper, GivesTheSameOutcomeForBytesArrivingOneByOne) {
  for (const Case& c : kCases) {
    ChunkedBodySkipper pieces;
    Result result = Result::kNeedMore;
    size_t total = 0;
    // Stops at the first verdict, so total leaves out what follows the body, such as NEXT.
    for (size_t i = 0; i < c.bytes.size() && result == Result::kNeedMore; ++i) {
      size_t consumed = 0;
      result = pieces.consume(std::string_view(c.bytes).substr(i, 1), consumed);
      total += consumed;
    }
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == Result::kDone) {
      EXPECT_EQ(total, c.consumed) << c.name;
    }
  }
}

}  // namespace
