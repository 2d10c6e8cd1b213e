#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace naj {

// Decimal numbers in text, both ways: the one reader and the one writer of
// the service.
//
// Reading has one policy: the text is one or more ASCII digits and nothing
// else (no sign, no blank, no other base; leading zeros are allowed, however
// many), and its value must fit `Unsigned`, or the text is refused. A caller
// whose format allows more (a sign, blanks around the digits) or less (a
// smaller bound) strips or checks that itself, at the call. Pure functions.

// The value of `text`, or nullopt when it is not a decimal number or its
// value does not fit `Unsigned`.
template <std::unsigned_integral Unsigned>
std::optional<Unsigned> parseDecimal(std::string_view text) {
  Unsigned value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, value, 10);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

// The same, except that a value too large for `Unsigned` reads as its
// largest value instead of failing: for a number that is only compared with
// values `Unsigned` holds (a byte position against a file size), where any
// run of digits must still read as "at least this large".
template <std::unsigned_integral Unsigned>
std::optional<Unsigned> parseDecimalSaturating(std::string_view text) {
  Unsigned value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, value, 10);
  if (result.ptr != end) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) return std::numeric_limits<Unsigned>::max();
  if (result.ec != std::errc()) return std::nullopt;
  return value;
}

// Appends `value` in decimal to `out`, without a temporary string: for the
// texts that are built per request or per part of an answer.
template <typename Integer>
void appendDecimal(std::string* out, Integer value) {
  char digits[24];  // any 64-bit value, with its sign
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, end.ptr);
}

}  // namespace naj
