#pragma once

#include <charconv>
#include <string>

namespace naj {

// Appends `value` in decimal to `out`, without a temporary string: for the
// texts that are built per request or per part of an answer.
template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
  char digits[24];  // any 64-bit value, with its sign
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

}  // namespace naj
