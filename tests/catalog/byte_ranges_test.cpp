#include "catalog/byte_ranges.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace naj;

// "first+length" pairs, or the outcome's name, as one comparable text.
std::string describe(const RangeSelection& selection) {
  switch (selection.outcome) {
    case RangeOutcome::kWholeFile:
      return "whole";
    case RangeOutcome::kInvalid:
      return "invalid";
    case RangeOutcome::kNoOverlap:
      return "no overlap";
    case RangeOutcome::kRanges:
      break;
  }
  std::ostringstream text;
  for (const ByteRange& range : selection.ranges) {
    text << (text.tellp() > 0 ? " " : "") << range.first << "-" << range.last();
  }
  return text.str();
}

struct RangeCase {
  std::string_view header;
  std::uint64_t size;
  std::string_view expected;  // ranges as "first-last", space-separated
};

const RangeCase kCases[] = {
    // No range at all.
    {"", 1000, "whole"},
    {"bytes=", 1000, "whole"},
    {"bytes= , ,", 1000, "whole"},
    // Simple ranges on a 1000-byte file.
    {"bytes=0-99", 1000, "0-99"},
    {"bytes=-100", 1000, "900-999"},
    {"bytes=900-", 1000, "900-999"},
    {"bytes=0-5000", 1000, "0-999"},
    {"bytes=999-999", 1000, "999-999"},
    {"bytes=-5000", 1000, "0-999"},
    {"bytes=0-", 1000, "0-999"},
    // Trimming of members and of FIRST and LAST.
    {"bytes= 0 - 9 ,\t20-29\r\n", 1000, "0-9 20-29"},
    {"bytes=,5-6,", 1000, "5-6"},
    // Several ranges keep order, overlaps and repeats.
    {"bytes=0-0,2-3", 1000, "0-0 2-3"},
    {"bytes=500-599,0-99,500-599", 1000, "500-599 0-99 500-599"},
    // Lengths adding up to more than the file: whole file.
    {"bytes=0-999,0-999", 1000, "whole"},
    {"bytes=0-500,500-999", 1000, "whole"},
    {"bytes=0-499,500-999", 1000, "0-499 500-999"},
    // Members beyond the end are dropped; only an empty result is an error.
    {"bytes=1000-", 1000, "no overlap"},
    {"bytes=1000-1", 1000, "no overlap"},  // dropped whatever LAST holds
    {"bytes=1000-x", 1000, "no overlap"},
    {"bytes=-0", 1000, "no overlap"},
    {"bytes=1000-,0-9", 1000, "0-9"},
    {"bytes=-0,990-", 1000, "990-999"},
    {"bytes=0-", 0, "no overlap"},
    {"bytes=-5", 0, "no overlap"},
    // Malformed.
    {"bytes=5-1", 1000, "invalid"},
    {"items=0-1", 1000, "invalid"},
    {"Bytes=0-1", 1000, "invalid"},
    {" bytes=0-1", 1000, "invalid"},
    {"bytes=5", 1000, "invalid"},
    {"bytes=-", 1000, "invalid"},
    {"bytes=--5", 1000, "invalid"},
    {"bytes=-+5", 1000, "invalid"},
    {"bytes=+5-9", 1000, "invalid"},
    {"bytes=a-9", 1000, "invalid"},
    {"bytes=0-9a", 1000, "invalid"},
    {"bytes=0-1 2", 1000, "invalid"},
    {"bytes=0-0x10", 1000, "invalid"},
    // The first malformed member decides, even after good ones.
    {"bytes=0-9,9-5", 1000, "invalid"},
    {"bytes=2000-,x", 1000, "invalid"},
    // Numbers too large for 64 bits still compare as large numbers.
    {"bytes=0-99999999999999999999999", 1000, "0-999"},
    {"bytes=-99999999999999999999999", 1000, "0-999"},
    {"bytes=99999999999999999999999-", 1000, "no overlap"},
    {"bytes=18446744073709551615-", 1000, "no overlap"},  // 2^64 - 1
    {"bytes=18446744073709551616-", 1000, "no overlap"},  // 2^64
    {"bytes=0-18446744073709551616", 1000, "0-999"},
    {"bytes=-18446744073709551616", 1000, "0-999"},
    {"bytes=998-18446744073709551615", 1000, "998-999"},
    // Leading zeros, however many.
    {"bytes=0007-0000000000000000000000000009", 1000, "7-9"},
    {"bytes=-00000000000000000000000002", 1000, "998-999"},
};

TEST(ParseByteRanges, SelectsRangesAsTheHeaderAsks) {
  for (const RangeCase& c : kCases) {
    EXPECT_EQ(describe(parseByteRanges(c.header, c.size)), c.expected)
        << "Range: \"" << c.header << "\" on " << c.size << " bytes";
  }
}

}  // namespace
