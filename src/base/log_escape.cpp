/*
 * Escapes text in one pass from left to right, appending to the caller's string. Bytes below 0x80
 * are handled singly, while the rest are decoded as UTF-8 and either copied or written as hex
 * escapes. The two functions that return a string share this pass, so their escaping cannot
 * differ.
 */
#include "base/log_escape.h"

#include "base/hex.h"
#include "base/printable_table.h"
#include "base/utf8.h"

namespace naj {

namespace {

// Emits exactly `digits` digits, highest first and zero-padded: 0x7F with 4 shifts by 12, 8, 4, 0
// and gives 007f. Higher bits are dropped.
void appendHex(std::string* out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    *out += kLowerHexDigits[(value >> shift) & 0xF];
}

// Appends an ASCII character (below 0x80).
void appendAscii(std::string* out, char c) {
  switch (c) {
    case '"':
    case '\\':
      *out += '\\';
      *out += c;
      return;
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
    default:
      break;
  }
  // Relies on the caller passing only bytes below 0x80: where char is signed, a larger one would
  // be negative and land in the \x branch.
  if (c >= 0x20 && c < 0x7F) {
    *out += c;
  } else if (c < 0x20) {
    *out += "\\x";
    appendHex(out, static_cast<unsigned char>(c), 2);
  } else {  // DEL
    *out += "\\u";
    appendHex(out, static_cast<unsigned char>(c), 4);
  }
}

}  // namespace

void appendEscapedTarget(std::string* out, std::string_view target) {
  size_t i = 0;
  while (i < target.size()) {
    unsigned char byte = static_cast<unsigned char>(target[i]);
    if (byte < 0x80) {
      appendAscii(out, target[i]);
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    size_t length = decodeUtf8Sequence(target.substr(i), &codePoint);
    // Skips one byte only, so a valid character right after a broken sequence still gets decoded.
    if (length == 0) {
      *out += "\\x";
      appendHex(out, byte, 2);
      ++i;
      continue;
    }
    if (isGraphicCodePoint(codePoint)) {
      out->append(target, i, length);
    } else if (codePoint > 0xFFFF) {
      *out += "\\U";
      appendHex(out, codePoint, 8);
    } else {
      *out += "\\u";
      appendHex(out, codePoint, 4);
    }
    i += length;
  }
}

std::string escapedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedTarget(&out, text);
  return out;
}

std::string quotedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscapedTarget(&out, text);
  out += '"';
  return out;
}

}  // namespace naj
