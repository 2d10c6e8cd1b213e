#include "config/utf8_decode.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there
// does not start one.
size_t validSequenceLength(std::string_view bytes, size_t at) {
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byteAt(at);
  if (lead < 0x80) return 1;
  size_t length;
  // The range of the second byte narrows for the leads whose full range
  // would allow overlong forms, surrogates or codes above U+10FFFF.
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() - at < length) return 0;
  if (byteAt(at + 1) < secondLow || byteAt(at + 1) > secondHigh) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(byteAt(at + i))) return 0;
  }
  return length;
}

}  // namespace

std::string_view decodeUtf8(std::string_view bytes, std::string* storage) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t length = validSequenceLength(bytes, at);
    if (length == 0) break;
    at += length;
  }
  if (at == bytes.size()) return bytes;

  // Repair only from the first invalid byte on; most files never get here.
  storage->clear();
  storage->reserve(bytes.size() + 16);
  storage->append(bytes.substr(0, at));
  while (at < bytes.size()) {
    size_t length = validSequenceLength(bytes, at);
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
