#pragma once

#include <string_view>

namespace naj {

// The extension of a file name or path: its last element from the last "."
// on (".gz" for "a.tar.gz", ".xml" for ".xml"); empty when that element has
// no ".". Callers compare it byte for byte, letter case included.
constexpr std::string_view fileExtension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace naj
