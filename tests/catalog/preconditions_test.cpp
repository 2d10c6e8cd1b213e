/*
 * Table-driven checks of how request conditions and the file's time lead to an outcome and to the
 * range that applies. A row's header pairs go through makeHeaders into a Headers object, which is
 * evaluated against a modification time, and the result is compared as text. The first test feeds
 * evaluatePreconditions one fixed time and varies only its usable flag; the second feeds
 * effectiveRange a time from the row. The date strings lie one second apart around the fixed time,
 * so the rows pin down what happens exactly at the boundary.
 */
#include "catalog/preconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace naj;

// The three date strings below are tied to this value; changing one means changing all four.
constexpr std::time_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr char kAtModified[] = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr char kSecondBefore[] = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr char kSecondAfter[] = "Sun, 06 Nov 1994 08:49:38 GMT";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Pairs with an empty value are added too, so a row can tell a header that is present but empty
// from one left out.
Headers makeHeaders(const HeaderList& list) {
  Headers headers;
  for (const auto& [name, value] : list) headers.add(name, value);
  return headers;
}

// Outcomes become text so that a failing row prints "304" rather than a raw enum value. The switch
// has no default, which lets a compiler warn about a new enumerator; the "?" after it equals no
// row's expectation.
const char* name(PreconditionOutcome outcome) {
  switch (outcome) {
    case PreconditionOutcome::kProceed:
      return "proceed";
    case PreconditionOutcome::kNotModified:
      return "304";
    case PreconditionOutcome::kPreconditionFailed:
      return "412";
  }
  return "?";
}

struct PreconditionCase {
  HeaderList headers;
  // The test passes kModified even when this is false, so those rows show that the flag alone
  // turns the date conditions off.
  bool usable;  // false: the file's time is the epoch
  std::string_view expected;
};

// An equal date counts as not modified: with the file at second 37, If-Modified-Since at 37 gives
// 304 and at 36 proceeds, while If-Unmodified-Since at 37 proceeds and at 36 gives 412.
const PreconditionCase kCases[] = {
    {{}, true, "proceed"},
    // If-Match: only "*" reached before a malformed member is true.
    {{{"If-Match", "*"}}, true, "proceed"},
    {{{"If-Match", " , \"a\", W/\"b\" ,*"}}, true, "proceed"},
    {{{"If-Match", "\"a\""}}, true, "412"},
    {{{"If-Match", "W/\"a\""}}, true, "412"},
    {{{"If-Match", "bad, *"}}, true, "412"},
    {{{"If-Match", "\"unterminated, *"}}, true, "412"},
    {{{"If-Match", " "}}, true, "412"},
    // If-Unmodified-Since, only when If-Match is absent or empty.
    {{{"If-Unmodified-Since", kSecondBefore}}, true, "412"},
    {{{"If-Unmodified-Since", kAtModified}}, true, "proceed"},
    {{{"If-Unmodified-Since", "not a date"}}, true, "proceed"},
    {{{"If-Unmodified-Since", kSecondBefore}}, false, "proceed"},
    {{{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}}, true, "proceed"},
    {{{"If-Match", ""}, {"If-Unmodified-Since", kSecondBefore}}, true, "412"},
    // If-None-Match: "*" gives 304; anything else is true and hides
    // If-Modified-Since.
    {{{"If-None-Match", "*"}}, true, "304"},
    {{{"If-None-Match", "\"a\", *"}}, true, "304"},
    {{{"If-None-Match", "\"a\""}}, true, "proceed"},
    {{{"If-None-Match", "bad, *"}}, true, "proceed"},
    {{{"If-None-Match", "\"a\""}, {"If-Modified-Since", kAtModified}}, true, "proceed"},
    {{{"If-None-Match", ""}, {"If-Modified-Since", kAtModified}}, true, "304"},
    // If-Modified-Since.
    {{{"If-Modified-Since", kAtModified}}, true, "304"},
    {{{"If-Modified-Since", kSecondAfter}}, true, "304"},
    {{{"If-Modified-Since", kSecondBefore}}, true, "proceed"},
    {{{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, true, "304"},
    {{{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, true, "304"},
    {{{"If-Modified-Since", "06 Nov 1994"}}, true, "proceed"},
    {{{"If-Modified-Since", kAtModified}}, false, "proceed"},
    // The order: a failed If-Match wins over If-None-Match.
    {{{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, true, "412"},
    {{{"If-Unmodified-Since", kAtModified}, {"If-None-Match", "*"}}, true, "304"},
};

TEST(EvaluatePreconditions, FollowsTheConditionsInOrder) {
  for (const PreconditionCase& c : kCases) {
    const Headers headers = makeHeaders(c.headers);
    std::string described;
    // Only the failure message uses this text; it stays empty for the row without headers.
    for (const auto& [field, value] : c.headers) described += field + ": " + value + "; ";
    EXPECT_EQ(name(evaluatePreconditions(headers, {kModified, c.usable})), c.expected)
        << described << (c.usable ? "" : "(epoch time)");
  }
}

struct IfRangeCase {
  HeaderList headers;
  std::time_t modified;
  std::string_view expected;  // the range request that applies
};

// If-Range needs the exact second, not an ordering: both the second before and the second after
// drop the range. The older date spelling still matches because it denotes the same second.
const IfRangeCase kIfRangeCases[] = {
    {{{"Range", "bytes=0-1"}}, kModified, "bytes=0-1"},
    {{}, kModified, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", kAtModified}}, kModified, "bytes=0-1"},
    {{{"Range", "bytes=0-1"}, {"If-Range", "Sunday, 06-Nov-94 08:49:37 GMT"}},
     kModified,
     "bytes=0-1"},
    {{{"Range", "bytes=0-1"}, {"If-Range", kSecondAfter}}, kModified, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", kSecondBefore}}, kModified, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, kModified, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", "W/\"tag\""}}, kModified, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", "garbage"}}, kModified, ""},
    {{{"Range", "bytes=0-1"}, {"If-Range", ""}}, kModified, "bytes=0-1"},
    // The epoch is a real time for If-Range.
    {{{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 0, "bytes=0-1"},
};

TEST(EffectiveRange, IfRangeKeepsTheRangeOnlyForTheFilesDate) {
  for (const IfRangeCase& c : kIfRangeCases) {
    const Headers headers = makeHeaders(c.headers);
    // The epoch row gets usable = false here and still expects its range, so effectiveRange has to
    // compare the seconds without regard to the flag.
    const ModificationTime modified{c.modified, c.modified != 0};
    EXPECT_EQ(effectiveRange(headers, modified), c.expected)
        << "If-Range: \"" << headers.get("If-Range") << "\"";
  }
}

}  // namespace
