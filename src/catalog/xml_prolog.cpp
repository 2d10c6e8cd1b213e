#include "catalog/xml_prolog.h"

#include "base/log_escape.h"
#include "catalog/expat_support.h"

namespace naj {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDoctypeOpen = "<!DOCTYPE";
constexpr std::size_t kNone = std::string_view::npos;

bool isUtf8Name(std::string_view name) {
  if (name.size() != 5) return false;
  constexpr std::string_view kLower = "utf-8";
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLower[i]) return false;
  }
  return true;
}

// The line of a position of the document, for positions that only move
// forward: each byte is looked at once, however many pieces the scan passes.
class LineCounter {
 public:
  explicit LineCounter(std::string_view document) : document_(document) {}

  // REQUIRES: `position` is not before the position of the previous call.
  unsigned long lineAt(std::size_t position) {
    for (; counted_ < position; ++counted_) {
      char c = document_[counted_];
      // As expat counts: LF, CR LF and a lone CR each end one line.
      if (c == '\r' || (c == '\n' && !afterCr_)) ++lineEnds_;
      afterCr_ = c == '\r';
    }
    return 1 + lineEnds_;
  }

 private:
  std::string_view document_;
  std::size_t counted_ = 0;
  unsigned long lineEnds_ = 0;
  bool afterCr_ = false;
};

// The end (one past its ">") of the document type declaration that starts at
// `start`, or kNone when the document ends first. Quoted literals, and the
// comments and processing instructions of the internal subset, may hold ">"
// and "]" of their own.
std::size_t doctypeEnd(std::string_view document, std::size_t start) {
  bool inSubset = false;
  std::size_t i = start + kDoctypeOpen.size();
  while (i < document.size()) {
    std::string_view rest = document.substr(i);
    if (inSubset && (rest.starts_with("<!--") || rest.starts_with("<?"))) {
      std::string_view close = rest.starts_with("<!--") ? "-->" : "?>";
      std::size_t closeAt = document.find(close, i + 2);
      if (closeAt == kNone) return kNone;
      i = closeAt + close.size();
      continue;
    }
    char c = document[i];
    if (c == '"' || c == '\'') {
      std::size_t closeAt = document.find(c, i + 1);
      if (closeAt == kNone) return kNone;
      i = closeAt + 1;
      continue;
    }
    if (c == '[' && !inSubset) {
      inSubset = true;
    } else if (c == ']' && inSubset) {
      inSubset = false;
    } else if (c == '>' && !inSubset) {
      return i + 1;
    }
    ++i;
  }
  return kNone;
}

// The target of the processing instruction that `instruction` starts with.
std::string_view instructionTarget(std::string_view instruction) {
  std::string_view rest = instruction.substr(2);
  return rest.substr(0, rest.find_first_of(" \t\r\n?"));
}

// One pseudo-attribute of an XML declaration: NAME = "VALUE" (or 'VALUE').
struct PseudoAttribute {
  std::string_view name;
  std::string_view value;
};

// Splits the inside of a declaration (between "<?xml" and "?>") into its
// pseudo-attributes. When it is not a list of them, returns the offset in
// `inside` where that shows; else npos.
std::size_t splitPseudoAttributes(std::string_view inside,
                                  std::vector<PseudoAttribute>* attributes) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < inside.size() && isXmlSpace(inside[at])) ++at;
  };
  skipSpace();
  while (at < inside.size()) {
    std::size_t nameEnd = inside.find_first_of(" \t\r\n=\"'", at);
    if (nameEnd == at || nameEnd == kNone) return at;
    PseudoAttribute attribute;
    attribute.name = inside.substr(at, nameEnd - at);
    at = nameEnd;
    skipSpace();
    if (at == inside.size() || inside[at] != '=') return at;
    ++at;
    skipSpace();
    if (at == inside.size() || (inside[at] != '"' && inside[at] != '\'')) return at;
    std::size_t close = inside.find(inside[at], at + 1);
    if (close == kNone) return at;
    attribute.value = inside.substr(at + 1, close - at - 1);
    at = close + 1;
    attributes->push_back(attribute);
    skipSpace();
  }
  return kNone;
}

// Judges an XML declaration by its pseudo-attributes only: a version must be
// "1.0" and an encoding UTF-8; either may be missing, they may come in any
// order, and other pseudo-attributes are passed over. The values are quoted
// for the log, since the error ends up there. `position` is where the
// declaration starts in the document that `*lines` counts.
Error checkDeclaration(std::string_view declaration, std::size_t position, LineCounter* lines) {
  constexpr std::string_view kOpen = "<?xml";
  constexpr std::string_view kClose = "?>";
  std::string_view inside =
      declaration.substr(kOpen.size(), declaration.size() - kOpen.size() - kClose.size());
  std::vector<PseudoAttribute> attributes;
  if (std::size_t fault = splitPseudoAttributes(inside, &attributes); fault != kNone) {
    return xmlSyntaxError(lines->lineAt(position + kOpen.size() + fault),
                          "XML declaration not well-formed");
  }
  for (const PseudoAttribute& attribute : attributes) {
    if (attribute.name == "version" && attribute.value != "1.0") {
      return Error("xml: unsupported version " + quotedForLog(attribute.value) +
                   "; only version 1.0 is supported");
    }
  }
  for (const PseudoAttribute& attribute : attributes) {
    if (attribute.name == "encoding" && !isUtf8Name(attribute.value)) {
      return Error("xml: encoding " + quotedForLog(attribute.value) +
                   " declared but no converter is available");
    }
  }
  return Error();
}

// Lets expat read stray text as the content of an element, the strictest
// place for character data: no document type declaration, so no entity but
// the predefined ones. One parser serves every run of a scan: a file may hold
// many runs, and a fresh parser costs a system call for its hash salt. The
// salt may be fixed here, as the input holds no attributes and no
// declarations for a hash table to fill.
class StrayTextChecker {
 public:
  Error check(std::string_view text, unsigned long line) {
    if (isPlainText(text)) return Error();
    input_.assign("<x>").append(text).append("</x>");
    XML_ParserReset(parser_.get(), "UTF-8");
    XML_SetHashSalt(parser_.get(), 1);
    if (!feedParser(parser_.get(), input_, true)) {
      return expatSyntaxError(parser_.get(), input_, 0, line - 1, "");
    }
    return Error();
  }

 private:
  // Printable ASCII and XML white space with no reference and no "]]>" is
  // character data whatever surrounds it.
  static bool isPlainText(std::string_view text) {
    for (char c : text) {
      if ((c < 0x20 || c > 0x7E || c == '&') && !isXmlSpace(c)) return false;
    }
    return text.find("]]>") == std::string_view::npos;
  }

  ParserHandle parser_ = createUtf8Parser();
  std::string input_;
};

}  // namespace

Error scanProlog(std::string_view document, std::vector<ByteSpan>* blanks) {
  LineCounter lines(document);
  StrayTextChecker strayText;
  std::size_t position = 0;
  // The decoder feeds expat a space before the document, after which a
  // byte-order mark would be a character in the prolog.
  if (document.starts_with(kByteOrderMark)) {
    blanks->push_back({0, kByteOrderMark.size()});
    position = kByteOrderMark.size();
  }
  while (position < document.size()) {
    char c = document[position];
    if (isXmlSpace(c)) {
      ++position;
      continue;
    }
    if (c != '<') {
      std::size_t end = document.find('<', position);
      if (end == kNone) end = document.size();
      Error error =
          strayText.check(document.substr(position, end - position), lines.lineAt(position));
      if (error) return error;
      blanks->push_back({position, end});
      position = end;
      continue;
    }
    std::string_view rest = document.substr(position);
    std::size_t end;
    if (rest.starts_with("<?")) {
      std::size_t closeAt = document.find("?>", position + 2);
      if (closeAt == kNone) return Error();
      end = closeAt + 2;
      if (instructionTarget(rest) == "xml") {
        Error error = checkDeclaration(document.substr(position, end - position), position, &lines);
        if (error) return error;
        blanks->push_back({position, end});
      }
    } else if (rest.starts_with("<!--")) {
      std::size_t closeAt = document.find("-->", position + 4);
      if (closeAt == kNone) return Error();
      end = closeAt + 3;
    } else if (rest.starts_with(kDoctypeOpen)) {
      // expat never sees a document type declaration, so nothing in the file
      // declares an entity or an attribute default that expat would expand.
      // One that does not end holds the rest of the file, with no start tag.
      end = doctypeEnd(document, position);
      if (end == kNone) end = document.size();
      blanks->push_back({position, end});
    } else {
      return Error();  // the root's start tag, or markup that expat will judge
    }
    position = end;
  }
  return Error();
}

void blankSpan(std::string& document, const ByteSpan& span) {
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (document[i] != '\n' && document[i] != '\r') document[i] = ' ';
  }
}

}  // namespace naj
