#include "pipeline/clean_path.h"

namespace naj {

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out += '/';
  // `out` always begins with "/" and never ends with one except at the root;
  // each kept segment is appended as "/segment".
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Drop the last kept segment; at the root there is none to drop.
      size_t lastSlash = out.rfind('/');
      out.resize(lastSlash == 0 ? 1 : lastSlash);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += segment;
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out += '/';
  return out;
}

}  // namespace naj
