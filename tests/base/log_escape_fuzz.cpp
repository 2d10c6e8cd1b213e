// libFuzzer entry for the request-log escaper: whatever the target, the
// escaped text is one line of printable text (printable ASCII, or a valid
// UTF-8 sequence of a graphic character, which can neither end a line nor
// hide one), every double quote in it is escaped, and unescaping it gives the
// target back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log_escape.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  check(false);  // only lower-case digits are written
  return 0;
}

char32_t readHex(std::string_view text, size_t& at, int digits) {
  check(at + static_cast<size_t>(digits) <= text.size());
  char32_t value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + static_cast<char32_t>(hexValue(text[at++]));
  return value;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the UTF-8 sequence at `at` (lead byte >= 0x80) and its code
// point; fails on anything but a valid, shortest sequence.
size_t readUtf8(std::string_view text, size_t at, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  check(lead >= 0xC2 && lead <= 0xF4 && at + length <= text.size());
  c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    check((next & 0xC0) == 0x80);
    c = (c << 6) | (next & 0x3F);
  }
  const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  check(c >= minimum && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string escaped = "prefix ";
  appendEscapedTarget(&escaped, target);
  check(escaped.compare(0, 7, "prefix ") == 0);  // appended, nothing before it touched
  const std::string_view text = std::string_view(escaped).substr(7);

  std::string unescaped;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      char32_t codePoint = 0;
      const size_t length = readUtf8(text, at, codePoint);
      // Not a C1 control, a no-break or other space, a line or paragraph
      // separator, or a format character that reorders or hides text.
      check(codePoint >= 0xA1 && codePoint != 0xAD && codePoint != 0x2028 && codePoint != 0x2029);
      check(!(codePoint >= 0x2000 && codePoint <= 0x200F) &&
            !(codePoint >= 0x202A && codePoint <= 0x202F));
      check(codePoint != 0xFEFF && codePoint != 0x3000 && codePoint != 0x1680);
      unescaped.append(text, at, length);
      at += length;
      continue;
    }
    check(byte >= 0x20 && byte < 0x7F);
    check(c != '"');  // a bare quote would end the quoted field of the log line
    ++at;
    if (c != '\\') {
      unescaped += c;
      continue;
    }
    check(at < text.size());
    const char kind = text[at++];
    switch (kind) {
      case '"':
      case '\\':
        unescaped += kind;
        break;
      case 'a':
        unescaped += '\a';
        break;
      case 'b':
        unescaped += '\b';
        break;
      case 'f':
        unescaped += '\f';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'v':
        unescaped += '\v';
        break;
      case 'x':
        unescaped += static_cast<char>(readHex(text, at, 2));
        break;
      case 'u':
        appendUtf8(unescaped, readHex(text, at, 4));
        break;
      case 'U':
        appendUtf8(unescaped, readHex(text, at, 8));
        break;
      default:
        check(false);
    }
  }
  check(unescaped == target);
  return 0;
}
