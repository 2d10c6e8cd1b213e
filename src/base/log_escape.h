#pragma once

#include <string>
#include <string_view>

namespace naj {

// The escaping rule of every text from outside (a request target, a name or
// value read from a file) that goes into a log line: the result is one line
// of readable text, so no such text can end a line or start one of its own.
// The text is decoded as UTF-8:
//  - a byte that does not begin a valid sequence becomes "\xNN";
//  - a double quote and a backslash get a backslash in front;
//  - letters, marks, numbers, punctuation, symbols (any script) and the ASCII
//    space are copied as they are;
//  - 0x07 0x08 0x0C 0x0A 0x0D 0x09 0x0B become \a \b \f \n \r \t \v, any other
//    character below 0x20 "\xNN";
//  - every other character "\uNNNN", or "\UNNNNNNNN" above U+FFFF.
// Hexadecimal digits are lower-case. Pure functions.
void appendEscapedTarget(std::string* out, std::string_view target);

// `text` escaped by the rule above.
std::string escapedForLog(std::string_view text);

// `text` escaped by the rule above, in double quotes: a quoted value that
// keeps the quoting of error texts (a backslash before an inner double quote
// or backslash) and cannot break the log line it ends up in.
std::string quotedForLog(std::string_view text);

}  // namespace naj
