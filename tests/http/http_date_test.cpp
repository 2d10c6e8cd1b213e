/*
 * Pins down the HTTP date functions with tables of times and texts. Formatting must yield exactly
 * one form, IMF-fixdate in GMT, while parsing takes that form, the RFC 850 form and the asctime
 * form. Formatted times must parse back unchanged, and near misses of the three forms must give no
 * value.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace naj;

constexpr std::time_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The times include a leap day in a century year, one second before the epoch, which must fall on
// the previous day, and 4133980799, which exceeds a signed 32-bit integer.
TEST(FormatHttpDate, WritesImfFixdateInGmt) {
  const struct {
    std::time_t seconds;
    std::string_view expected;
  } cases[] = {
      {kExample, "Sun, 06 Nov 1994 08:49:37 GMT"},   {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1709647629, "Tue, 05 Mar 2024 14:07:09 GMT"},
      {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHttpDate(c.seconds), c.expected) << c.seconds;
}

// Two-digit years must land in the right century: 94 is 1994 and 24 is 2024. The asctime day may
// be padded with a blank or a zero.
TEST(ParseHttpDate, AcceptsTheThreeForms) {
  const struct {
    std::string_view text;
    std::time_t expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},  {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},       {"Sun Nov 06 08:49:37 1994", kExample},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400}, {"Tuesday, 05-Mar-24 14:07:09 GMT", 1709647629},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
  };
  for (const auto& c : cases) {
    const std::optional<std::time_t> parsed = parseHttpDate(c.text);
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseHttpDate, FormattedDatesParseBack) {
  for (std::time_t seconds :
       {std::time_t{0}, kExample, std::time_t{1709647629}, std::time_t{4133980799}}) {
    // An empty optional equals no time, so a failed parse fails this comparison too.
    EXPECT_EQ(parseHttpDate(formatHttpDate(seconds)), seconds);
  }
}

// Apart from the empty text and the bare number, the entries stay close to a valid form, so that a
// lenient number or name reader would let them through. Second 61 is refused here; the table makes
// no claim about 60.
TEST(ParseHttpDate, RejectsAnythingElse) {
  const std::string_view cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",         // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",     // zone other than GMT
      "Sun, 06 Nov 1994 08:49:37 GMT ",    // trailing text
      " Sun, 06 Nov 1994 08:49:37 GMT",    // leading text
      "Sun, 6 Nov 1994 08:49:37 GMT",      // one-digit day
      "sun, 06 nov 1994 08:49:37 GMT",     // names are case-sensitive
      "Sun, 06 Nov 94 08:49:37 GMT",       // two-digit year in IMF-fixdate
      "Sunday, 06 Nov 1994 08:49:37 GMT",  // long day name in IMF-fixdate
      "Sun, 06-Nov-94 08:49:37 GMT",       // short day name in RFC 850
      "Sun Nov 6 08:49:37 1994",           // asctime day needs two places
      "Sun, 31 Nov 1994 08:49:37 GMT",     // no 31 November
      "Sun, 29 Feb 1900 08:49:37 GMT",     // 1900 is not a leap year
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      // Each number is exactly its digits: no sign, no blank, no more digits.
      "Sun, +6 Nov 1994 08:49:37 GMT",
      "Sun, -6 Nov 1994 08:49:37 GMT",
      "Sun,  6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov +994 08:49:37 GMT",
      "Sun, 06 Nov 01994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:+7 GMT",
      "Sun, 06 Nov 1994 08:4 :37 GMT",
      "Sunday, 06-Nov-+4 08:49:37 GMT",
      "Sun Nov -6 08:49:37 1994",
      "Sun Nov  6 08:49:37 +994",
      "784111777",
  };
  for (std::string_view text : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_FALSE(parseHttpDate(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
