#include "catalog/xml_prolog.h"

#include "base/quoted.h"
#include "catalog/expat_support.h"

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

unsigned long lineAt(std::string_view document, std::size_t position) {
  return 1 + countLineEnds(document.substr(0, position));
}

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

struct DeclarationProbe {
  XML_Parser parser = nullptr;
  Error error;
};

void onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding,
                   int /*standalone*/) {
  auto* probe = static_cast<DeclarationProbe*>(data);
  if (version != nullptr && std::string_view(version) != "1.0") {
    probe->error = Error("xml: unsupported version " + quotedText(version) +
                         "; only version 1.0 is supported");
  } else if (encoding != nullptr && !isUtf8Name(encoding)) {
    probe->error =
        Error("xml: encoding " + quotedText(encoding) + " declared but no converter is available");
  }
  if (probe->error) XML_StopParser(probe->parser, XML_FALSE);
}

// Lets expat read the declaration as the start of a document of its own, so
// that its syntax and pseudo-attributes are expat's to judge.
Error checkDeclaration(std::string_view declaration, unsigned long line) {
  std::string input(declaration);
  input += "<x/>";
  ParserHandle parser = createUtf8Parser();
  DeclarationProbe probe;
  probe.parser = parser.get();
  XML_SetUserData(parser.get(), &probe);
  XML_SetXmlDeclHandler(parser.get(), onDeclaration);
  bool parsed = feedParser(parser.get(), input, true);
  if (probe.error) return probe.error;
  if (!parsed) return expatSyntaxError(parser.get(), input, 0, line - 1, "");
  return Error();
}

// Lets expat read the text as the content of an element, the strictest place
// for character data: no document type declaration, so no entity but the
// predefined ones.
Error checkStrayText(std::string_view text, unsigned long line) {
  std::string input = "<x>";
  input += text;
  input += "</x>";
  ParserHandle parser = createUtf8Parser();
  if (!feedParser(parser.get(), input, true)) {
    return expatSyntaxError(parser.get(), input, 0, line - 1, "");
  }
  return Error();
}

}  // namespace

Error scanProlog(std::string_view document, std::vector<ByteRange>* blanks) {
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
          checkStrayText(document.substr(position, end - position), lineAt(document, position));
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
        Error error =
            checkDeclaration(document.substr(position, end - position), lineAt(document, position));
        if (error) return error;
        blanks->push_back({position, end});
      }
    } else if (rest.starts_with("<!--")) {
      std::size_t closeAt = document.find("-->", position + 4);
      if (closeAt == kNone) return Error();
      end = closeAt + 3;
    } else if (rest.starts_with(kDoctypeOpen)) {
      end = doctypeEnd(document, position);
      if (end == kNone) return Error();
    } else {
      return Error();  // the root's start tag, or markup that expat will judge
    }
    position = end;
  }
  return Error();
}

std::string blankedCopy(std::string_view bytes) {
  std::string blanks(bytes);
  for (char& c : blanks) {
    if (c != '\n' && c != '\r') c = ' ';
  }
  return blanks;
}
