#include "pipeline/path_template.h"

#include <algorithm>
#include <stdexcept>

namespace naj {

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
  for (size_t piece = 0; piece < pieces_.size(); ++piece) {
    Piece& current = pieces_[piece];
    bool afterVariable = piece > 0 && pieces_[piece - 1].variable;
    if (current.variable) {
      if (afterVariable) {
        throw std::invalid_argument("two variables in one segment: " + std::string(text));
      }
      continue;
    }
    current.segmentPart = std::min(current.text.find('/'), current.text.size());
    // Literals never follow literals, so a next piece is a variable.
    bool beforeVariable = piece + 1 < pieces_.size();
    if (afterVariable && beforeVariable && current.segmentPart == current.text.size()) {
      throw std::invalid_argument("two variables in one segment: " + std::string(text));
    }
  }
}

PathTemplate::Match PathTemplate::match(std::string_view path) const {
  Match result;
  bool pathEndsWithSlash = path.size() > 1 && path.back() == '/';
  if (pathEndsWithSlash) path.remove_suffix(1);
  // A dry run first, so that a path that does not match costs no copy.
  if (!matchPieces(path, nullptr)) return result;
  matchPieces(path, &result.vars);
  result.matched = true;
  result.slashDiffers = pathEndsWithSlash != endsWithSlash_;
  return result;
}

bool PathTemplate::matchPieces(std::string_view path,
                               std::vector<std::pair<std::string, std::string>>* vars) const {
  size_t at = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    if (!piece.variable) {
      if (path.substr(at, piece.text.size()) != piece.text) return false;
      at += piece.text.size();
      continue;
    }
    // The value runs to the end of its segment, less the part of the next
    // literal that lies in the same segment: neither can hold a "/", so no
    // other split can match.
    size_t segmentEnd = path.find('/', at);
    if (segmentEnd == std::string_view::npos) segmentEnd = path.size();
    size_t suffix = i + 1 < pieces_.size() ? pieces_[i + 1].segmentPart : 0;
    if (segmentEnd - at < suffix + 1) return false;
    size_t valueEnd = segmentEnd - suffix;
    if (vars != nullptr) vars->emplace_back(piece.text, path.substr(at, valueEnd - at));
    at = valueEnd;
  }
  return at == path.size();
}

}  // namespace naj
