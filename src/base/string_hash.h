#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace naj {

// Hashes std::string keys as byte strings; transparent, so that an unordered
// container keyed by std::string (with std::equal_to<>) is searched with a
// std::string_view without building a std::string per lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace naj
