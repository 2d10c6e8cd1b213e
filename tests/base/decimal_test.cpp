/*
 * Checks the decimal parsers and the appender against each other and against fixed tables. Results
 * become text through one helper, so a refusal and a value can stand in the same column. The
 * tables cover the 64-bit edges and malformed text, then narrower target types, and the last test
 * feeds written numbers back to the parser.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace naj;

// A reading as one comparable text: the value, or "refused".
template <typename Unsigned>
std::string reading(std::optional<Unsigned> value) {
  // An 8-bit value is promoted to int here, so 255 prints as "255" and not as a character.
  return value ? std::to_string(*value) : "refused";
}

struct DecimalCase {
  // A view carries its own length, which lets a row hold a NUL byte: "1\0" is tested as two bytes,
  // not as "1".
  std::string_view text;
  const char* exact;       // parseDecimal<std::uint64_t>
  const char* saturating;  // parseDecimalSaturating<std::uint64_t>
};

const DecimalCase kCases[] = {
    {"0", "0", "0"},
    {"7", "7", "7"},
    {"1234567890", "1234567890", "1234567890"},
    // Leading zeros, however many: more than 64 bits have digits too.
    {"007", "7", "7"},
    {"00000000000000000000000000000000000012", "12", "12"},
    {"000000000000000000000000000000000000000", "0", "0"},
    // The edges of 64 bits.
    {"9223372036854775807", "9223372036854775807", "9223372036854775807"},  // 2^63 - 1
    {"9223372036854775808", "9223372036854775808", "9223372036854775808"},  // 2^63
    {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
    {"018446744073709551615", "18446744073709551615", "18446744073709551615"},
    {"18446744073709551616", "refused", "18446744073709551615"},  // 2^64
    {"99999999999999999999999999", "refused", "18446744073709551615"},
    // Anything but digits is refused by both.
    {"", "refused", "refused"},
    {"+1", "refused", "refused"},
    {"-1", "refused", "refused"},
    {"-0", "refused", "refused"},
    {" 1", "refused", "refused"},
    {"1 ", "refused", "refused"},
    {"1 2", "refused", "refused"},
    {"\t1", "refused", "refused"},
    {"0x10", "refused", "refused"},
    {"1e3", "refused", "refused"},
    {"1.0", "refused", "refused"},
    {"1,000", "refused", "refused"},
    {"1_000", "refused", "refused"},
    {"\xD9\xA1", "refused", "refused"},  // ARABIC-INDIC DIGIT ONE
    {"18446744073709551616x", "refused", "refused"},
    {std::string_view("1\0", 2), "refused", "refused"},
};

TEST(ParseDecimal, ReadsDigitsOnlyAndRefusesOrSaturatesBeyond64Bits) {
  for (const DecimalCase& c : kCases) {
    EXPECT_EQ(reading(parseDecimal<std::uint64_t>(c.text)), c.exact) << '"' << c.text << '"';
    // Saturating must still read to the end: 2^64 followed by "x" is refused, although the digits
    // before it already exceed the bound.
    EXPECT_EQ(reading(parseDecimalSaturating<std::uint64_t>(c.text)), c.saturating)
        << '"' << c.text << '"';
  }
}

TEST(ParseDecimal, TheTargetTypeSetsTheBound) {
  struct Case {
    std::string_view text;
    const char* asByte;   // std::uint8_t
    const char* asShort;  // std::uint16_t
  };
  const Case cases[] = {
      {"255", "255", "255"},           {"0000255", "255", "255"},
      {"256", "refused", "256"},       {"65535", "refused", "65535"},
      {"65536", "refused", "refused"}, {"4294967296", "refused", "refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reading(parseDecimal<std::uint8_t>(c.text)), c.asByte) << c.text;
    EXPECT_EQ(reading(parseDecimal<std::uint16_t>(c.text)), c.asShort) << c.text;
  }
  // Clamping differs from truncation: the low 8 bits of 256 would give 0, and the low 16 bits of
  // 1000000 would give 16960.
  EXPECT_EQ(reading(parseDecimalSaturating<std::uint8_t>("256")), "255");
  EXPECT_EQ(reading(parseDecimalSaturating<std::uint16_t>("1000000")), "65535");
}

TEST(AppendDecimal, WritesWhatParseDecimalReads) {
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10},
                              std::uint64_t{9223372036854775808u}, UINT64_MAX}) {
    // The leading "x" shows that the number is appended. If the text were replaced, substr(1)
    // would drop a digit, and 10 would read back as 0.
    std::string text = "x";
    appendDecimal(&text, value);
    // An empty optional never equals a value, so a refusal fails here too.
    EXPECT_EQ(parseDecimal<std::uint64_t>(std::string_view(text).substr(1)), value) << text;
  }
}

}  // namespace
