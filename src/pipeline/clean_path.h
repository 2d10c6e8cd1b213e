#pragma once

#include <string>
#include <string_view>

namespace naj {

// The canonical form of a decoded request path:
//  - an empty path becomes "/", and a path gets a leading "/" if it lacks one;
//  - runs of "/" become one, "." segments are dropped, and each ".." drops
//    itself and the segment before it (a ".." at the root is dropped alone);
//  - a trailing "/" of the original is kept unless the result is "/".
// A path already in canonical form comes back unchanged.
std::string cleanPath(std::string_view path);

}  // namespace naj
