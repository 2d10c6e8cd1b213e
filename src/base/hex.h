#pragma once

#include <string>

namespace naj {

// Hexadecimal digits, one home for every encoder and decoder of the service.

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other
// character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `byte` as two digits of `digits` (kLowerHexDigits or
// kUpperHexDigits), the high one first.
inline void appendHexByte(std::string* out, unsigned char byte, const char (&digits)[17]) {
  *out += digits[byte >> 4];
  *out += digits[byte & 0x0F];
}

}  // namespace naj
