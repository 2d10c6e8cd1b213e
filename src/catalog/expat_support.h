#pragma once

#include <expat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace naj {

// The expat plumbing of the catalog file reader, shared by the prolog scan
// and the document decoder.

using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

// A parser that takes its input as UTF-8 whatever the document declares.
// expat still guesses UTF-16 from input that starts with "<" and a NUL byte,
// so callers never let input start that way.
ParserHandle createUtf8Parser();

// Feeds `bytes` to the parser in pieces that expat's int lengths can hold;
// `isFinal` marks the end of the document. Returns false when parsing
// stopped with an error (or was stopped by a handler).
bool feedParser(XML_Parser parser, std::string_view bytes, bool isFinal);

// "XML syntax error on line <line>: <description>", the form of every fault
// of a catalog file up to the end of its root element.
Error xmlSyntaxError(unsigned long line, std::string_view description);

// The syntax error that stopped `parser`. `fed` holds the bytes the parser
// was given, minus the first `shift` bytes it was fed before them; they are
// inspected to name the fault: "unexpected EOF" when the input ended inside
// a token or an element, "invalid UTF-8" and "illegal character code U+XXXX"
// for bad characters, "element <a> closed by </b>" for a mismatched end tag
// (`openElement` is the innermost open element), "invalid character entity
// &name;" for an undefined entity, and expat's own text otherwise. Names
// taken from the document are escaped by the log's rule (the error ends up
// in the process log).
// `lineOffset` is added to expat's line number (for input that was cut out
// of a larger document).
Error expatSyntaxError(XML_Parser parser, std::string_view fed, std::size_t shift,
                       unsigned long lineOffset, std::string_view openElement);

// XML white space: space, tab, LF and CR.
inline bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace naj
