#pragma once

#include <string>
#include <string_view>

namespace naj {

// `text` in double quotes, with a backslash before every inner double quote
// or backslash: the form in which error texts quote names and values.
inline std::string quotedText(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  result += '"';
  return result;
}

}  // namespace naj
