#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace naj {

// A route's path template: literal text with variables in braces
// ("/download/driver/{driverFilename}"). A variable matches one non-empty
// path segment (no "/"), or the part of one that the literal text after it
// leaves ("/f/{name}.sig"). The whole path must match, byte for byte in the
// literal parts, except that one trailing "/" may be present or absent: the
// match reports whether the path's trailing slash differs from the template's,
// so that the router can redirect to the template's form. A match takes time
// in proportion to the path and copies only the values of a successful one.
class PathTemplate {
 public:
  // Throws std::invalid_argument for a template with an unclosed brace, an
  // empty variable name or two variables in one segment, whose split would be
  // ambiguous (a programming fault: templates are fixed in code).
  explicit PathTemplate(std::string_view text);

  struct Match {
    bool matched = false;
    // The path ends in "/" where the template does not, or the reverse.
    bool slashDiffers = false;
    // Variable names with the path segments they matched, in template order.
    std::vector<std::pair<std::string, std::string>> vars;
  };
  Match match(std::string_view path) const;

  // Whether the template ends in "/" (a redirect then adds one).
  bool endsWithSlash() const { return endsWithSlash_; }

 private:
  struct Piece {
    bool variable = false;
    std::string text;  // the literal, or the variable's name
    // A literal: how much of its start lies in the segment of the variable
    // before it (up to its first "/").
    size_t segmentPart = 0;
  };
  // Whether the path matches pieces_; with `vars`, also adds the variables'
  // values to it.
  bool matchPieces(std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* vars) const;

  std::vector<Piece> pieces_;  // the template without its trailing "/"
  bool endsWithSlash_ = false;
};

}  // namespace naj
