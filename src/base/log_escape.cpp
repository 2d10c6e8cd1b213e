#include "base/log_escape.h"

#include "base/printable.h"

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at the start of `text` (not empty, first byte
// >= 0x80). Returns its length, or 0 when the first byte does not begin a
// valid sequence: a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF.
size_t decodeMultiByte(std::string_view text, char32_t& codePoint) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

// Appends an ASCII character (below 0x80).
void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
    case '\\':
      out += '\\';
      out += c;
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += c;
  } else if (c < 0x20) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(c), 2);
  } else {  // DEL
    out += "\\u";
    appendHex(out, static_cast<unsigned char>(c), 4);
  }
}

}  // namespace

void appendEscapedTarget(std::string& out, std::string_view target) {
  size_t i = 0;
  while (i < target.size()) {
    unsigned char byte = static_cast<unsigned char>(target[i]);
    if (byte < 0x80) {
      appendAscii(out, target[i]);
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    size_t length = decodeMultiByte(target.substr(i), codePoint);
    if (length == 0) {
      out += "\\x";
      appendHex(out, byte, 2);
      ++i;
      continue;
    }
    if (isGraphicCodePoint(codePoint)) {
      out.append(target, i, length);
    } else if (codePoint > 0xFFFF) {
      out += "\\U";
      appendHex(out, codePoint, 8);
    } else {
      out += "\\u";
      appendHex(out, codePoint, 4);
    }
    i += length;
  }
}

std::string escapedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedTarget(out, text);
  return out;
}

std::string quotedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscapedTarget(out, text);
  out += '"';
  return out;
}
