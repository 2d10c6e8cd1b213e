#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A part of a document: the bytes from `begin` up to, not including, `end`.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Before its root element a catalog file may hold, besides what XML allows
// there, stray text and XML declarations anywhere; both are passed over.
// expat refuses them, so this scan walks the prolog (up to the first start
// tag, or up to the first construct it cannot step over: expat judges
// everything from there) and appends to `blanks`, in document order, the
// ranges that the caller must hand to expat as blanks: every run of stray
// text, every XML declaration and a leading UTF-8 byte-order mark.
//
// Each XML declaration is checked here: version "1.0" and encoding UTF-8 (in
// any letter case), else "xml: unsupported version ..." or "xml: encoding ...
// declared but no converter is available". Each run of stray text is checked
// as character data is (valid UTF-8, XML characters, no entity but the
// predefined ones); a fault gives "XML syntax error on line N: ...". The
// first failure in document order is returned.
Error scanProlog(std::string_view document, std::vector<ByteRange>* blanks);

// The bytes with everything but CR and LF turned into spaces, so that expat
// counts the same lines and byte positions in the blanked document.
std::string blankedCopy(std::string_view bytes);
