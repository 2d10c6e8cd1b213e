#pragma once

#include <string>
#include <string_view>

// Appends the request target to a request-log line, escaped so that the line
// stays one line of readable text. The text is decoded as UTF-8:
//  - a byte that does not begin a valid sequence becomes "\xNN";
//  - a double quote and a backslash get a backslash in front;
//  - letters, marks, numbers, punctuation, symbols (any script) and the ASCII
//    space are copied as they are;
//  - 0x07 0x08 0x0C 0x0A 0x0D 0x09 0x0B become \a \b \f \n \r \t \v, any other
//    character below 0x20 "\xNN";
//  - every other character "\uNNNN", or "\UNNNNNNNN" above U+FFFF.
// Hexadecimal digits are lower-case.
void appendEscapedTarget(std::string& out, std::string_view target);
