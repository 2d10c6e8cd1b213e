#include "catalog/expat_support.h"

#include <cstdio>
#include <new>

#include "base/log_escape.h"
#include "base/utf8.h"

namespace naj {

namespace {

bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The name that starts at `text`, up to white space, ">" or ";".
std::string_view leadingName(std::string_view text) {
  std::size_t end = text.find_first_of(" \t\r\n>;");
  return text.substr(0, end);
}

// Names the bad character at the front of `bytes`; empty when it is a
// well-formed XML character (the fault is elsewhere in the token).
std::string describeBadCharacter(std::string_view bytes) {
  char32_t codePoint = 0;
  if (decodeUtf8Sequence(bytes, &codePoint) == 0) return "invalid UTF-8";
  if (isXmlChar(codePoint)) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "illegal character code U+%04X",
                static_cast<unsigned>(codePoint));
  return text;
}

// The number of line ends in `text`: LF, CR LF and a lone CR each count once,
// as expat counts lines.
unsigned long countLineEnds(std::string_view text) {
  unsigned long count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++count;
    } else if (text[i] == '\r') {
      ++count;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return count;
}

bool isPredefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// The offset in `tag` of its first entity reference that is neither a
// character reference nor one of the predefined entities, or npos. expat
// reports such a reference in an attribute value at the start of its tag.
std::size_t undefinedReferenceIn(std::string_view tag) {
  for (std::size_t amp = tag.find('&'); amp != std::string_view::npos;
       amp = tag.find('&', amp + 1)) {
    std::string_view name = leadingName(tag.substr(amp + 1));
    if (!name.starts_with('#') && !isPredefinedEntity(name)) return amp;
  }
  return std::string_view::npos;
}

std::string describe(XML_Parser parser, std::string_view at, std::string_view openElement) {
  XML_Error code = XML_GetErrorCode(parser);
  switch (code) {
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return "unexpected EOF";
    case XML_ERROR_INVALID_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
      if (std::string bad = describeBadCharacter(at); !bad.empty()) return bad;
      break;
    case XML_ERROR_TAG_MISMATCH: {
      // expat points at the end tag or at the name inside it.
      if (at.substr(0, 2) == "</") at.remove_prefix(2);
      std::string_view closing = leadingName(at);
      if (!closing.empty() && !openElement.empty()) {
        return "element <" + escapedForLog(openElement) + "> closed by </" +
               escapedForLog(closing) + ">";
      }
      break;
    }
    case XML_ERROR_UNDEFINED_ENTITY:
      if (!at.empty() && at[0] == '&') {
        std::string_view name = leadingName(at.substr(1));
        if (!name.empty()) return "invalid character entity &" + escapedForLog(name) + ";";
      }
      break;
    default:
      break;
  }
  return XML_ErrorString(code);
}

}  // namespace

ParserHandle createUtf8Parser() {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) throw std::bad_alloc();
  return ParserHandle(parser, &XML_ParserFree);
}

bool feedParser(XML_Parser parser, std::string_view bytes, bool isFinal) {
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  do {
    std::size_t length = bytes.size() < kMaxPiece ? bytes.size() : kMaxPiece;
    bool last = length == bytes.size();
    XML_Bool finalPiece = last && isFinal ? XML_TRUE : XML_FALSE;
    if (XML_Parse(parser, bytes.data(), static_cast<int>(length), finalPiece) != XML_STATUS_OK)
      return false;
    bytes.remove_prefix(length);
  } while (!bytes.empty());
  return true;
}

Error xmlSyntaxError(unsigned long line, std::string_view description) {
  std::string message = "XML syntax error on line " + std::to_string(line) + ": ";
  message += description;
  return Error(std::move(message));
}

Error expatSyntaxError(XML_Parser parser, std::string_view fed, std::size_t shift,
                       unsigned long lineOffset, std::string_view openElement) {
  XML_Index index = XML_GetCurrentByteIndex(parser);
  std::string_view at;
  if (index >= static_cast<XML_Index>(shift) &&
      static_cast<std::size_t>(index) - shift < fed.size()) {
    at = fed.substr(static_cast<std::size_t>(index) - shift);
  }
  unsigned long line = XML_GetCurrentLineNumber(parser) + lineOffset;
  if (XML_GetErrorCode(parser) == XML_ERROR_UNDEFINED_ENTITY && !at.starts_with('&')) {
    if (std::size_t amp = undefinedReferenceIn(at); amp != std::string_view::npos) {
      line += countLineEnds(at.substr(0, amp));
      at.remove_prefix(amp);
    }
  }
  return xmlSyntaxError(line, describe(parser, at, openElement));
}

}  // namespace naj
