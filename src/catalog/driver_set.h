#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

// Hashes names as byte strings; transparent, so that a lookup by a
// std::string_view (a part of the requested name) needs no copy.
struct DriverNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

// The set of downloadable file names of one catalog scan; names compare byte
// for byte. Published whole and never modified afterwards.
using DriverSet = std::unordered_set<std::string, DriverNameHash, std::equal_to<>>;
