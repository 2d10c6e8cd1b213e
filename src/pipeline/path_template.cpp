#include "pipeline/path_template.h"

#include <stdexcept>

PathTemplate::PathTemplate(std::string_view text) {
  // The root template "/" keeps its slash; any other loses a trailing one,
  // which the match then treats as optional.
  if (text.size() > 1 && text.back() == '/') {
    endsWithSlash_ = true;
    text.remove_suffix(1);
  }
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open != i) {
      size_t literalEnd = open == std::string_view::npos ? text.size() : open;
      pieces_.push_back({false, std::string(text.substr(i, literalEnd - i))});
      i = literalEnd;
      continue;
    }
    size_t close = text.find('}', open);
    if (close == std::string_view::npos || close == open + 1) {
      throw std::invalid_argument("bad path template: " + std::string(text));
    }
    pieces_.push_back({true, std::string(text.substr(open + 1, close - open - 1))});
    i = close + 1;
  }
}

PathTemplate::Match PathTemplate::match(std::string_view path) const {
  Match result;
  bool pathEndsWithSlash = path.size() > 1 && path.back() == '/';
  if (pathEndsWithSlash) path.remove_suffix(1);
  if (!matchFrom(0, path, result.vars)) {
    result.vars.clear();
    return result;
  }
  result.matched = true;
  result.slashDiffers = pathEndsWithSlash != endsWithSlash_;
  return result;
}

bool PathTemplate::matchFrom(size_t index, std::string_view rest,
                             std::vector<std::pair<std::string, std::string>>& vars) const {
  if (index == pieces_.size()) return rest.empty();
  const Piece& piece = pieces_[index];
  if (!piece.variable) {
    if (rest.substr(0, piece.text.size()) != piece.text) return false;
    return matchFrom(index + 1, rest.substr(piece.text.size()), vars);
  }
  size_t segmentEnd = rest.find('/');
  if (segmentEnd == std::string_view::npos) segmentEnd = rest.size();
  // Longest segment first, as far as the rest of the template allows.
  for (size_t length = segmentEnd; length >= 1; --length) {
    vars.emplace_back(piece.text, std::string(rest.substr(0, length)));
    if (matchFrom(index + 1, rest.substr(length), vars)) return true;
    vars.pop_back();
  }
  return false;
}
