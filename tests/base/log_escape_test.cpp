#include "base/log_escape.h"

#include <gtest/gtest.h>

namespace {
using namespace naj;
}  // namespace

TEST(LogTextEscape, KeepsPrintableTextAndEscapesEverythingElse) {
  struct Case {
    std::string target;
    std::string logged;
  };
  const Case cases[] = {
      // Printable ASCII, space included, stays; escapes as sent stay.
      {"/download/driver/a%20b.bin?x=1&y", "/download/driver/a%20b.bin?x=1&y"},
      {"/a b~", "/a b~"},
      {"/a\"b\\c", "/a\\\"b\\\\c"},
      // Control characters.
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {std::string("\x00\x01\x1b\x1f", 4), "\\x00\\x01\\x1b\\x1f"},
      {"\x7f", "\\u007f"},
      // Printable characters of any script, marks and symbols stay.
      {"/\xC3\xA9", "/\xC3\xA9"},                          // é, letter
      {"/e\xCC\x81", "/e\xCC\x81"},                        // combining acute, mark
      {"/\xD9\xA0", "/\xD9\xA0"},                          // Arabic-Indic zero, number
      {"/\xE4\xB8\xAD", "/\xE4\xB8\xAD"},                  // CJK letter
      {"/\xE2\x80\x94\xC2\xAB", "/\xE2\x80\x94\xC2\xAB"},  // dash, guillemet: punctuation
      {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},          // emoji, symbol above U+FFFF
      {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD"},                  // U+FFFD, symbol
      // Non-printable characters: \u with four digits, \U with eight above U+FFFF.
      {"\xC2\x85", "\\u0085"},              // C1 control
      {"\xC2\xA0", "\\u00a0"},              // no-break space
      {"\xC2\xAD", "\\u00ad"},              // soft hyphen, format
      {"\xE2\x80\xA8", "\\u2028"},          // line separator
      {"\xE3\x80\x80", "\\u3000"},          // ideographic space
      {"\xEE\x80\x80", "\\ue000"},          // private use
      {"\xEF\xBF\xBF", "\\uffff"},          // noncharacter
      {"\xF3\xA0\x80\x81", "\\U000e0001"},  // language tag, format
      {"\xF4\x8F\xBF\xBF", "\\U0010ffff"},  // noncharacter, last code point
      // Bytes that do not begin a valid sequence, one escape each.
      {"/\xFF", "/\\xff"},
      {"\x80", "\\x80"},
      {"/\xC3", "/\\xc3"},                           // truncated at the end
      {"\xC3(", "\\xc3("},                           // continuation missing
      {"\xE4\xB8", "\\xe4\\xb8"},                    // truncated three-byte form
      {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong "/"
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},           // overlong "/"
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\"\xFF\xC3\xA9\n", "\\\"\\xff\xC3\xA9\\n"},  // mixed
  };
  for (const Case& c : cases) {
    std::string out = "prefix ";
    appendEscapedTarget(&out, c.target);
    EXPECT_EQ(out, "prefix " + c.logged) << "target bytes of length " << c.target.size();
  }
}

TEST(LogTextEscape, EscapedAndQuotedFormsUseTheSameRule) {
  EXPECT_EQ(escapedForLog("name\n2024/01/01 00:00:00 forged"), "name\\n2024/01/01 00:00:00 forged");
  EXPECT_EQ(quotedForLog("a\"b\\c\r\xFF\xC3\xA9"), "\"a\\\"b\\\\c\\r\\xff\xC3\xA9\"");
  EXPECT_EQ(quotedForLog(""), "\"\"");
}
