#pragma once

#include <string_view>

namespace naj {

// White space at the edges of a text read from a header, a file or a value:
// space, tab, CR and LF.
inline constexpr std::string_view kEdgeWhitespace = " \t\r\n";

// `text` without its leading and trailing characters that `edges` holds.
constexpr std::string_view trim(std::string_view text, std::string_view edges = kEdgeWhitespace) {
  const std::size_t first = text.find_first_not_of(edges);
  if (first == std::string_view::npos) return std::string_view();
  return text.substr(first, text.find_last_not_of(edges) - first + 1);
}

}  // namespace naj
