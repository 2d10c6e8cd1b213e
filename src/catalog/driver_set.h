#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "base/string_hash.h"

namespace naj {

// The set of downloadable file names of one catalog scan; names compare byte
// for byte, and a lookup by a std::string_view (a part of the requested name)
// needs no copy. Published whole and never modified afterwards.
using DriverSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

}  // namespace naj
