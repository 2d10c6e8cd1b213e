#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "support/allocation_counter.h"

namespace {

using namespace naj;

constexpr std::string_view kStart = "GET / HTTP/1.1\r\nHost: x\r\nF: a\r\n";

// A head just under the 1 MiB limit: kStart, then `line` repeated.
std::string largeHead(const std::string& line) {
  constexpr size_t kTarget = 1024 * 1024;
  std::string head(kStart);
  head.reserve(kTarget + line.size() + 2);
  while (head.size() + line.size() + 2 <= kTarget) head += line;
  head += "\r\n";
  return head;
}

TEST(RequestHeadMemory, ParsedHeadHoldsASmallMultipleOfItsBytes) {
  struct Case {
    const char* name;
    std::string line;
    size_t fieldsPerLine;  // 0 for continuation lines, which add to one field
  };
  const Case cases[] = {
      {"empty fields", "a:\r\n", 1},
      {"empty fields with bare LF", "a:\n", 1},
      {"short fields", "ab: c\r\n", 1},
      {"continuation lines", " b\r\n", 0},
  };
  // Multiples of the head's size: what the parsed head keeps, and the most
  // held at any moment while parsing.
  constexpr double kHeldLimit = 4;
  constexpr double kPeakLimit = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = largeHead(c.line);
    const size_t lines = (bytes.size() - kStart.size() - 2) / c.line.size();
    const double size = static_cast<double>(bytes.size());

    ParsedHead head;
    AllocationCounter counter;
    ParseOutcome outcome = parseRequestHead(bytes, &head);
    ASSERT_EQ(outcome.state, ParseOutcome::State::kComplete);
    const double held = static_cast<double>(counter.heldBytes());
    const double peak = static_cast<double>(counter.peakHeldBytes());
    std::printf("%s: head %zu bytes, parsed head holds %.2fx, peak %.2fx\n", c.name, bytes.size(),
                held / size, peak / size);
    EXPECT_LE(held, kHeldLimit * size) << "the parsed head holds " << held / size << " times";
    EXPECT_LE(peak, kPeakLimit * size) << "parsing held up to " << peak / size << " times";

    // Nothing of the head was dropped to save memory.
    if (c.fieldsPerLine == 0) {
      ASSERT_EQ(head.request.headers.fields().size(), 2u);
      EXPECT_EQ(head.request.headers.get("F").size(), 1 + 2 * lines);
    } else {
      EXPECT_EQ(head.request.headers.fields().size(), 2 + lines * c.fieldsPerLine);
    }
  }
}

}  // namespace
