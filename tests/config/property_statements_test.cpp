/*
 * Checks how property text is split into keys and values, before any reference is expanded. Each
 * case goes through parsePropertyStatements() into a fresh StoredProperties, which entriesOf()
 * flattens into a list of pairs, so that one comparison covers the keys, their values and their
 * order. The inputs of this test all parse without an error, since even broken UTF-8 is replaced
 * and not refused.
 */
#include "config/property_statements.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace naj;

using Entries = std::vector<std::pair<std::string, std::string>>;

struct SyntaxCase {
  const char* behaviour;
  std::string input;
  Entries expected;  // in the order of each key's first statement
};

// Keys come in the order of their first statement while find() gives the value of the last one:
// PGHOST=a, x=1, PGHOST=b yields PGHOST with b, then x.
Entries entriesOf(const StoredProperties& stored) {
  Entries entries;
  for (const std::string* key : stored.keysInFileOrder)
    entries.emplace_back(*key, *stored.find(*key));
  return entries;
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(PropertyStatements, ReadsTheSyntax) {
  // With CR LF a backslash takes only the CR; the LF then ends the value, and the indented b on
  // the next line becomes a key of its own. Broken UTF-8 is replaced byte by byte, so the three
  // bytes ED A0 80 give three U+FFFD. The literal with \xFF is split because a following b would
  // be read as another hex digit, and the NUL is built by std::string because it would end a plain
  // literal.
  const SyntaxCase cases[] = {
      {"blank equals blank separates", "k = v", {{"k", "v"}}},
      {"colon alone separates", "k:v", {{"k", "v"}}},
      {"one blank separates", "k v", {{"k", "v"}}},
      {"one TAB separates", "k\tv", {{"k", "v"}}},
      {"blanks around a separator are taken", "k \t\f=\f\t v", {{"k", "v"}}},
      {"a second separator belongs to the value", "k:=v\nj==w", {{"k", "=v"}, {"j", "=w"}}},
      {"trailing blanks and a # in a value are kept", "k = a #b \t", {{"k", "a #b \t"}}},
      {"comments may follow blanks", "  # c = 1\n\t! d = 2\nk=v", {{"k", "v"}}},
      {"a backslash in a comment does not continue it", "# c \\\nk=v", {{"k", "v"}}},
      {"# and ! inside a key or value are ordinary", "a#b=c!d", {{"a#b", "c!d"}}},
      {"a key alone has the empty value", "k\nj =  \nl:", {{"k", ""}, {"j", ""}, {"l", ""}}},
      {"a key at the end of the input", "k", {{"k", ""}}},
      {"the value does not go on to the next line", "k\nv", {{"k", ""}, {"v", ""}}},
      {"the last statement of a key wins",
       "PGHOST=a\nx=1\nPGHOST=b",
       {{"PGHOST", "b"}, {"x", "1"}}},
      {"keys are compared with their letter case",
       "ptbase=a\nPTBASE=b",
       {{"ptbase", "a"}, {"PTBASE", "b"}}},
      {"LF, CR and CR LF all end lines",
       "a=1\nb=2\rc=3\r\nd=4",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"continuation drops the line end and the next line's blanks",
       "k = a\\\n   b\\\r\t c",
       {{"k", "abc"}}},
      {"with CR LF a continuation ends the value", "k = a\\\r\n   b\r\n", {{"k", "a"}, {"b", ""}}},
      {"continuation at the end of the input", "k = a\\\n", {{"k", "a"}}},
      {"an escaped blank can begin a value", "k = \\  x", {{"k", "  x"}}},
      {"escape table", "k=\\t\\n\\r\\f\\ \\:\\=\\\\\\#\\!\\$\\q", {{"k", "\t\n\r\f :=\\#!$q"}}},
      {"escapes in keys", "a\\ b\\:c\\=d\\te = v", {{"a b:c=d\te", "v"}}},
      {"an escaped line end goes into the key",
       "a\\\nb=v\nc\\\r\\\nd",
       {{"a\nb", "v"}, {"c\r\nd", ""}}},
      {"unicode escapes",
       "\\u0041=\\u00e9\\u20AC\\u0000x",
       {{"A", "\xC3\xA9\xE2\x82\xAC" + std::string(1, '\0') + "x"}}},
      {"each surrogate half gives U+FFFD", "k=\\uD83D\\ude00", {{"k", kFffd + kFffd}}},
      {"a byte-order mark starts the first key",
       "\xEF\xBB\xBFPTBASE=db",
       {{"\xEF\xBB\xBFPTBASE", "db"}}},
      {"valid multi-byte characters pass through",
       "sch\xC3\xBC=\xE2\x82\xAC",
       {{"sch\xC3\xBC", "\xE2\x82\xAC"}}},
      {"an invalid byte becomes U+FFFD",
       "k=a\xFF"
       "b",
       {{"k", "a" + kFffd + "b"}}},
      {"each byte of a broken sequence becomes U+FFFD",
       "k=\xE2\x82\nj=\xC0\x80\nl=\xED\xA0\x80",
       {{"k", kFffd + kFffd}, {"j", kFffd + kFffd}, {"l", kFffd + kFffd + kFffd}}},
      {"only space, TAB and FF are blanks", "k\vx=v", {{"k\vx", "v"}}},
      {"an empty file", "", {}},
      {"only comments and blank lines", "\n# a\r\n  \n! b\n\f\n", {}},
  };
  for (const SyntaxCase& c : cases) {
    StoredProperties stored;
    Error error = parsePropertyStatements(c.input, &stored);
    // EXPECT lets the remaining cases run, and `behaviour` tells which one failed.
    EXPECT_FALSE(error) << c.behaviour << ": " << error.message();
    EXPECT_EQ(entriesOf(stored), c.expected) << c.behaviour;
  }
}

}  // namespace
