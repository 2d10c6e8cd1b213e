#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A route's path template: literal text with variables in braces
// ("/download/driver/{driverFilename}"). A variable matches one non-empty
// path segment (no "/"). The whole path must match, byte for byte in the
// literal parts, except that one trailing "/" may be present or absent: the
// match reports whether the path's trailing slash differs from the template's,
// so that the router can redirect to the template's form.
class PathTemplate {
 public:
  // Throws std::invalid_argument for a template with an unclosed brace or an
  // empty variable name (a programming fault: templates are fixed in code).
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
  };
  // Matches pieces_[index...] against the rest of the path; backtracks over
  // the length of each variable's segment.
  bool matchFrom(size_t index, std::string_view rest,
                 std::vector<std::pair<std::string, std::string>>& vars) const;

  std::vector<Piece> pieces_;  // the template without its trailing "/"
  bool endsWithSlash_ = false;
};
