/*
 * Decodes, repairs and encodes UTF-8 without keeping state between calls. toValidUtf8 relies on
 * decodeUtf8Sequence for every verdict, first to find the valid front part and then to repair the
 * rest, so both agree on what is valid.
 */
#include "base/utf8.h"

namespace naj {

namespace {

// U+FFFD in UTF-8: three bytes in place of one, so repaired text grows.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::size_t decodeUtf8Sequence(std::string_view bytes, char32_t* codePoint) {
  if (bytes.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. `minimum` is the
  // smallest value that needs the chosen length.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to `length` bytes unchecked.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 yields 0, below 0x800, and F4 90 80 80
  // yields 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

std::string_view toValidUtf8(std::string_view bytes, std::string* storage) {
  char32_t ignored;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = decodeUtf8Sequence(bytes.substr(at), &ignored);
    if (length == 0) break;
    at += length;
  }
  if (at == bytes.size()) return bytes;

  // Repair only from the first invalid byte on; most texts never get here.
  storage->clear();
  // Room for eight replacements before the string has to grow. `bytes` must not point into
  // `*storage`, which has just been cleared.
  storage->reserve(bytes.size() + 16);
  storage->append(bytes.substr(0, at));
  while (at < bytes.size()) {
    const std::size_t length = decodeUtf8Sequence(bytes.substr(at), &ignored);
    if (length == 0) {
      storage->append(kReplacement);
      ++at;
    } else {
      storage->append(bytes.substr(at, length));
      at += length;
    }
  }
  return *storage;
}

// The limits match the decoder's minimums, so the shortest form is chosen: 0x20AC gives E2 82 AC.
void appendUtf8(char32_t codePoint, std::string* out) {
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace naj
