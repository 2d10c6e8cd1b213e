#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace naj {

// A part of a document: the bytes from `begin` up to, not including, `end`.
struct ByteSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Before its root element a catalog file may hold, besides what XML allows
// there, stray text and XML declarations anywhere; both are passed over, and
// so is a document type declaration, which declares nothing. This scan walks
// the prolog (up to the first start tag, or up to the first construct it
// cannot step over: expat judges everything from there) and appends to
// `blanks`, in document order, the spans that the caller must hand to expat
// as blanks: every run of stray text, every XML declaration, every document
// type declaration (one that does not end runs to the end of the file) and a
// leading UTF-8 byte-order mark. Time linear in the document.
//
// Each XML declaration is checked here by its pseudo-attributes: a version
// must be "1.0" and an encoding UTF-8 (in any letter case), else "xml:
// unsupported version ..." or "xml: encoding ... declared but no converter is
// available"; either may be missing or come first. A declaration that is not
// a list of NAME="VALUE" pseudo-attributes gives "XML syntax error on line N:
// XML declaration not well-formed". Each run of stray text is checked as
// character data is (valid UTF-8, XML characters, no entity but the
// predefined ones); a fault gives "XML syntax error on line N: ...". The
// first failure in document order is returned.
Error scanProlog(std::string_view document, std::vector<ByteSpan>* blanks);

// Turns the bytes of `span` in `document` into spaces, all but CR and LF, so
// that expat counts the same lines and byte positions in the blanked copy.
// REQUIRES: the span lies within the document.
void blankSpan(std::string& document, const ByteSpan& span);

}  // namespace naj
