#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/decimal.h"

namespace naj {

// The value of a Content-Length field, a request's or an answer's: decimal
// digits only (parseDecimal), at most the largest signed 64-bit value, the
// largest length a file offset holds. nullopt for any other text.
inline std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  std::optional<std::uint64_t> length = parseDecimal<std::uint64_t>(text);
  if (!length || *length > kLargest) return std::nullopt;
  return length;
}

}  // namespace naj
