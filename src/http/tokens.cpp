/*
 * Checks header text byte by byte and searches comma-separated lists in place, without copying.
 */
#include "http/tokens.h"

#include "base/trim.h"
#include "http/headers.h"

namespace naj {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isFieldValue(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast.
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // Without a comma, npos makes substr take the whole rest, so the last member is compared too.
    if (equalsIgnoringCase(trim(value.substr(0, comma), kOptionalWhitespace), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace naj
