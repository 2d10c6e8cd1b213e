/*
 * Feeds XML text built in memory to decodeBrandedDriver and compares the filled BrandedDriver, or
 * the text of the Error, with what is expected. Two tables hold the bulk of the rules: one for
 * whole documents, judged by the decoded filename, and one for the content of the order element.
 * The single tests cover what a table row cannot show: the other fields, reuse of a record, and
 * documents built in loops to be very long or to expand enormously. Expected messages carry line
 * numbers, so a change to the line ends in an input also changes the text expected for it.
 */
#include "catalog/branded_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {
using namespace naj;
}  // namespace

using namespace std::string_literals;

namespace {

// A catalog document and its outcome: the decoded filename, or the exact
// error text.
struct DocumentCase {
  // Names the row in failure output. The rows share one test, so this is what tells which of them
  // failed.
  const char* behaviour;
  // A std::string rather than a C string, because some documents hold NUL bytes and many are
  // joined from pieces.
  std::string document;
  // Compared only when error is empty. An empty filename with an empty error means the document is
  // accepted without yielding a name, as for a root that has no filename child.
  std::string filename;
  // Empty means that decoding must succeed. A document that ends before any start tag gives the
  // bare text "EOF", also when a document type declaration never closes; one that ends inside the
  // root gives "unexpected EOF" with a line number.
  std::string error;
};

// The name goes in unescaped, so a caller can pass references, CDATA, nested elements or broken
// UTF-8 as filename content. The wrapper adds no line end, so line numbers in expected errors
// depend only on what the caller puts before it or inside the name.
std::string withFilename(const std::string& name) {
  return "<brandedDriver><filename>" + name + "</filename></brandedDriver>";
}

// Rows with NUL bytes need the s suffix: without it the string would be built from a C string and
// end at the first NUL, leaving another document than the one meant. Hex escapes take as many hex
// digits as follow, which is why the space in "a\xFF b" matters: without it the b would become
// part of the escape.
const std::vector<DocumentCase> kDocumentCases = {
    {"plain document", withFilename("tool.exe"), "tool.exe", ""},

    // Names: prefixes and namespaces are ignored, the root's letter case is not.
    {"declared prefix",
     "<d:brandedDriver xmlns:d='urn:d'><d:filename>tool.exe</d:filename></d:brandedDriver>",
     "tool.exe", ""},
    {"undeclared prefixes", "<d:brandedDriver><x:filename>tool.exe</x:filename></d:brandedDriver>",
     "tool.exe", ""},
    {"default namespace and attributes",
     "<brandedDriver xmlns='urn:d' id='1'><filename lang='en'>tool.exe</filename></brandedDriver>",
     "tool.exe", ""},
    {"root with capital B", "<BrandedDriver><filename>tool.exe</filename></BrandedDriver>", "",
     "expected element type <brandedDriver> but have <BrandedDriver>"},
    {"other root, prefixed", "<p:driver><filename>tool.exe</filename></p:driver>", "",
     "expected element type <brandedDriver> but have <driver>"},
    {"child names keep their letter case",
     "<brandedDriver><Filename>tool.exe</Filename></brandedDriver>", "", ""},

    // Before the root.
    {"stray text before the root", "junk > text\n" + withFilename("tool.exe"), "tool.exe", ""},
    {"comment, instruction, doctype and stray text",
     "<!-- ]> --><?tool run?>\n<!DOCTYPE brandedDriver [\n<!ELEMENT x ANY> <!-- ]> -->"
     "<!ATTLIST x a CDATA \"]>\">\n]>stray " +
         withFilename("tool.exe"),
     "tool.exe", ""},
    {"declaration after white space", "\n  <?xml version=\"1.0\"?>\n" + withFilename("tool.exe"),
     "tool.exe", ""},
    {"byte-order mark and declaration",
     "\xEF\xBB\xBF<?xml version='1.0'?>" + withFilename("tool.exe"), "tool.exe", ""},
    {"stray text with an undefined entity", "\n\nbad &nbsp; text\n" + withFilename("tool.exe"), "",
     "XML syntax error on line 3: invalid character entity &nbsp;"},
    {"stray text with invalid UTF-8", "\nbad \xC3( text" + withFilename("tool.exe"), "",
     "XML syntax error on line 2: invalid UTF-8"},

    // The XML declaration.
    {"version 1.1", "<?xml version=\"1.1\"?>" + withFilename("tool.exe"), "",
     "xml: unsupported version \"1.1\"; only version 1.0 is supported"},
    {"version 1.1 after stray text", "text <?xml version='1.1'?>" + withFilename("tool.exe"), "",
     "xml: unsupported version \"1.1\"; only version 1.0 is supported"},
    {"encoding UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + withFilename("tool.exe"),
     "tool.exe", ""},
    {"encoding utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + withFilename("tool.exe"),
     "tool.exe", ""},
    {"encoding ISO-8859-1",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + withFilename("tool\xE9.exe"), "",
     "xml: encoding \"ISO-8859-1\" declared but no converter is available"},
    {"malformed declaration", "<?xml version=1.0?>" + withFilename("tool.exe"), "",
     "XML syntax error on line 1: XML declaration not well-formed"},
    {"pseudo-attribute without value", "\n<?xml version='1.0'\n encoding?>" + withFilename("a"), "",
     "XML syntax error on line 3: XML declaration not well-formed"},
    {"encoding without version", "<?xml encoding=\"UTF-8\"?>" + withFilename("tool.exe"),
     "tool.exe", ""},
    {"encoding before version",
     "<?xml encoding='utf-8' version='1.0' standalone='yes'?>" + withFilename("tool.exe"),
     "tool.exe", ""},
    {"declaration without pseudo-attributes", "<?xml?>" + withFilename("tool.exe"), "tool.exe", ""},
    {"version with a blank", "<?xml version=\"1 0\"?>" + withFilename("tool.exe"), "",
     "xml: unsupported version \"1 0\"; only version 1.0 is supported"},
    {"version error before encoding error",
     "<?xml encoding='latin1' version='2'?>" + withFilename("tool.exe"), "",
     "xml: unsupported version \"2\"; only version 1.0 is supported"},
    {"encoding with a line end", "<?xml encoding='a\nb'?>" + withFilename("tool.exe"), "",
     "xml: encoding \"a\\nb\" declared but no converter is available"},
    {"declaration inside the root", "<brandedDriver>\n<?xml version='1.0'?></brandedDriver>", "",
     "XML syntax error on line 2: XML or text declaration not at start of entity"},

    // No start tag at all.
    {"empty file", "", "", "EOF"},
    {"comments only", "<!-- one -->\n<!-- two -->\n", "", "EOF"},
    {"declaration only", "<?xml version=\"1.0\"?>\n", "", "EOF"},
    {"stray text only", "just text\n", "", "EOF"},

    // Other encodings are never decoded.
    {"UTF-16 with byte-order mark", "\xFF\xFE<\0b\0r\0/\0>\0"s, "",
     "XML syntax error on line 1: invalid UTF-8"},
    {"UTF-16LE without byte-order mark", "<\0b\0r\0/\0>\0"s, "",
     "XML syntax error on line 1: illegal character code U+0000"},
    {"UTF-16BE without byte-order mark", "\0<\0b\0r\0/\0>"s, "",
     "XML syntax error on line 1: illegal character code U+0000"},

    // After the root nothing is read.
    {"malformed text after the root", withFilename("tool.exe") + "\n<open> &nbsp; \xFF </close>",
     "tool.exe", ""},
    {"second root",
     withFilename("tool.exe") + "<brandedDriver><filename>other</filename></brandedDriver>",
     "tool.exe", ""},

    // Character data.
    {"predefined entities and character references",
     withFilename("a&amp;b&lt;&gt;&apos;&quot;&#65;&#x42;&#x1F600;"), "a&b<>'\"AB\xF0\x9F\x98\x80",
     ""},
    {"undefined entity", "<brandedDriver>\n<filename>tool&nbsp;.exe</filename></brandedDriver>", "",
     "XML syntax error on line 2: invalid character entity &nbsp;"},
    {"CDATA joined with text", withFilename("<![CDATA[a<b&amp;]]>c"), "a<b&amp;c", ""},
    {"nested elements and comments dropped",
     withFilename("a<b>skip<filename>x</filename></b>c<!-- d -->e"), "ace", ""},
    {"white space kept", withFilename("\n\t tool.exe \n"), "\n\t tool.exe \n", ""},
    {"CR LF and lone CR become LF", withFilename("a\r\nb\rc<![CDATA[\r\nd\re]]>&#13;"),
     "a\nb\nc\nd\ne\r", ""},
    {"last occurrence wins",
     "<brandedDriver><filename>a</filename><x/><filename>b</filename></brandedDriver>", "b", ""},
    {"filename deeper than a child is not seen",
     "<brandedDriver><meta><filename>deep</filename></meta></brandedDriver>", "", ""},
    {"no filename", "<brandedDriver><displayName>Tool</displayName></brandedDriver>", "", ""},
    {"empty filename", "<brandedDriver><filename/><filename></filename></brandedDriver>", "", ""},

    // A document type declaration is passed over and defines nothing.
    {"entity in an attribute default of the declaration",
     "<!DOCTYPE brandedDriver [<!ENTITY e 'x'><!ATTLIST filename a CDATA '&e;&undefined;'>]>" +
         withFilename("tool.exe"),
     "tool.exe", ""},
    {"declaration that does not end",
     "<!DOCTYPE brandedDriver [\n<!ENTITY e 'x'>\n" + withFilename("tool.exe"), "", "EOF"},
    {"declared entity, unused",
     "<!DOCTYPE brandedDriver [<!ENTITY e 'x'>]>" + withFilename("tool.exe"), "tool.exe", ""},
    {"declared entity in content",
     "<!DOCTYPE brandedDriver [<!ENTITY e 'x'>]>\n" + withFilename("a&e;"), "",
     "XML syntax error on line 2: invalid character entity &e;"},
    {"declared entity in an attribute",
     "<!DOCTYPE brandedDriver [<!ENTITY e 'x'>]>\n<brandedDriver>\n<filename\n "
     "a='&e;'>a</filename></brandedDriver>",
     "", "XML syntax error on line 4: invalid character entity &e;"},
    {"external entity",
     "<!DOCTYPE brandedDriver [<!ENTITY e SYSTEM '/etc/hostname'>]>" + withFilename("&e;"), "",
     "XML syntax error on line 1: invalid character entity &e;"},
    {"undefined entity with an external subset",
     "<!DOCTYPE brandedDriver SYSTEM 'driver.dtd'>" + withFilename("&nbsp;"), "",
     "XML syntax error on line 1: invalid character entity &nbsp;"},

    // Not well-formed before the root ends.
    {"invalid UTF-8 inside the root",
     "<brandedDriver>\n<filename>a\xFF b</filename></brandedDriver>", "",
     "XML syntax error on line 2: invalid UTF-8"},
    {"UTF-8 cut short at the end", "<brandedDriver><filename>a\xE2\x82", "",
     "XML syntax error on line 1: invalid UTF-8"},
    {"control character", "<brandedDriver><filename>a\x01</filename></brandedDriver>", "",
     "XML syntax error on line 1: illegal character code U+0001"},
    {"file ends inside the root", "<brandedDriver>\n<filename>a</filename>\n", "",
     "XML syntax error on line 3: unexpected EOF"},
    {"file ends inside a tag", "<brandedDriver>\n<filename a=", "",
     "XML syntax error on line 2: unexpected EOF"},
    {"element closed by another", "<brandedDriver>\n<filename>a</name></brandedDriver>", "",
     "XML syntax error on line 2: element <filename> closed by </name>"},
    {"unquoted attribute", "<brandedDriver><filename a=b>x</filename></brandedDriver>", "",
     "XML syntax error on line 1: not well-formed (invalid token)"},
};

// The checks on a row are EXPECT, not ASSERT, so a failing row is reported and the rows after it
// still run.
TEST(DecodeBrandedDriver, DocumentTable) {
  for (const DocumentCase& c : kDocumentCases) {
    BrandedDriver driver;
    // The old value makes a decoder that leaves the field alone visible: the rows that expect an
    // empty filename would then find "left over".
    driver.Filename = "left over";
    Error error = decodeBrandedDriver(c.document, &driver);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << c.behaviour << ": unexpected error " << error.message();
      // The comparison is byte for byte, which separates line ends typed in the file from those
      // written as references. In "a\r\nb\rc<![CDATA[\r\nd\re]]>&#13;" the CR LF pairs and lone
      // CRs become LF, in CDATA too, while the CR from &#13; stays, giving "a\nb\nc\nd\ne\r".
      EXPECT_EQ(driver.Filename, c.filename) << c.behaviour;
    } else {
      EXPECT_TRUE(error) << c.behaviour << ": accepted, filename " << driver.Filename;
      EXPECT_EQ(error.message(), c.error) << c.behaviour;
    }
  }
}

// Mixes prefixed and plain child names in one document, as both must reach their fields, and puts
// line ends and indentation between the children, which must not leak into a value.
TEST(DecodeBrandedDriver, FillsEveryField) {
  BrandedDriver driver;
  Error error = decodeBrandedDriver(
      "<?xml version='1.0'?>\n"
      "<n:brandedDriver xmlns:n='urn:naj:driver'>\n"
      "  <n:packageName>pkg</n:packageName><displayName>Tool &amp; Co</displayName>\n"
      "  <version>1.2</version><order> 42 </order><filename>tool.exe</filename>\n"
      "</n:brandedDriver>",
      &driver);
  // Stops here on failure, since the field checks below mean nothing for a record that was not
  // decoded.
  ASSERT_FALSE(error) << error.message();
  // Space holds the namespace name that the prefix is bound to, not the prefix n itself.
  EXPECT_EQ(driver.XMLName.Space, "urn:naj:driver");
  EXPECT_EQ(driver.XMLName.Local, "brandedDriver");
  EXPECT_EQ(driver.PackageName, "pkg");
  EXPECT_EQ(driver.DisplayName, "Tool & Co");
  EXPECT_EQ(driver.Version, "1.2");
  EXPECT_EQ(driver.Filename, "tool.exe");
  // The element holds " 42 "; the blanks around the digits are dropped before the number is read,
  // whereas a filename keeps its white space.
  EXPECT_EQ(driver.Order, 42);
}

// Decodes twice into the same record. The second document has neither version nor order, so the
// values of the first would show through if the decoder only assigned the elements it meets.
TEST(DecodeBrandedDriver, StartsFromAFreshRecord) {
  BrandedDriver driver;
  // Has to succeed, or there would be no old version and order for the second decoding to clear.
  ASSERT_FALSE(decodeBrandedDriver(
      "<brandedDriver><version>1</version><order>9</order></brandedDriver>", &driver));
  ASSERT_FALSE(decodeBrandedDriver(withFilename("b"), &driver));
  EXPECT_EQ(driver.Version, "");
  EXPECT_EQ(driver.Order, 0);
  EXPECT_EQ(driver.Filename, "b");
}

// An `order` element's content and its outcome: the value, or the exact
// error text, which rejects the file although its filename is valid.
struct OrderCase {
  // Spliced raw between the order tags, so a row can hold comments, child elements and references
  // as well as plain text.
  std::string content;
  // Counts only when error is empty; the failing rows just put 0 here.
  int value;
  std::string error;
};

// Accepted values run from 0 to 255. An element with no text of its own gives 0, but one with only
// blanks is an error, because trimming leaves an empty number. The first fault from the left
// decides the message: "300x" passes 255 at its third digit and is out of range before the x is
// reached, while "25x6" is still at 25 when the x makes it invalid. The value 18446744073709551616
// is 2^64, which would wrap to 0 in a 64-bit sum and look valid.
TEST(DecodeBrandedDriver, OrderTable) {
  const std::vector<OrderCase> cases = {
      {"", 0, ""},
      {"<!-- nothing -->", 0, ""},
      {"<x>12</x>", 0, ""},
      {" 7 ", 7, ""},
      {"\n\t7\r\n", 7, ""},
      {"007", 7, ""},
      {"0000000000000000000000255", 255, ""},
      {"0000000000000000000000256", 0, "parsing \"0000000000000000000000256\": value out of range"},
      {"18446744073709551616", 0, "parsing \"18446744073709551616\": value out of range"},
      {"2 5", 0, "parsing \"2 5\": invalid syntax"},
      {"300x", 0, "parsing \"300x\": value out of range"},
      {"x300", 0, "parsing \"x300\": invalid syntax"},
      {"255", 255, ""},
      {"0", 0, ""},
      {"256", 0, "parsing \"256\": value out of range"},
      {" 256x ", 0, "parsing \"256x\": value out of range"},
      {"99999999999999999999", 0, "parsing \"99999999999999999999\": value out of range"},
      {"25x6", 0, "parsing \"25x6\": invalid syntax"},
      {"   ", 0, "parsing \"\": invalid syntax"},
      {"-1", 0, "parsing \"-1\": invalid syntax"},
      {"+7", 0, "parsing \"+7\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"1_0", 0, "parsing \"1_0\": invalid syntax"},
      {"1 2", 0, "parsing \"1 2\": invalid syntax"},
      {"&quot;1", 0, "parsing \"\\\"1\": invalid syntax"},
      // The text goes into the log: quoted and escaped, never a line of its own.
      {"1&#10;2", 0, "parsing \"1\\n2\": invalid syntax"},
  };
  for (const OrderCase& c : cases) {
    BrandedDriver driver;
    Error error = decodeBrandedDriver("<brandedDriver><filename>tool.exe</filename><order>" +
                                          c.content + "</order></brandedDriver>",
                                      &driver);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << "order " << c.content << ": " << error.message();
      EXPECT_EQ(driver.Order, c.value) << "order " << c.content;
    } else {
      // Messages quote the trimmed content with its references resolved: " 256x " is reported as
      // "256x", and &quot;1 as an escaped quote followed by 1.
      EXPECT_EQ(error.message(), c.error) << "order " << c.content;
    }
  }
}

// A later valid order does not make up for an earlier bad one, although for filename the last
// occurrence wins. A decoder that kept just the last text and parsed it at the end would accept
// this document with order 1.
TEST(DecodeBrandedDriver, EveryOrderOccurrenceMustBeValid) {
  BrandedDriver driver;
  Error error = decodeBrandedDriver(
      "<brandedDriver><order>300</order><order>1</order><filename>a</filename></brandedDriver>",
      &driver);
  EXPECT_EQ(error.message(), "parsing \"300\": value out of range");
}

// A chain of declared entities deep enough to exhaust the stack when an
// attribute value's references are expanded one inside the other.
TEST(DecodeBrandedDriver, EntityChainInAnAttributeFailsTheFile) {
  constexpr int kLinks = 100000;
  std::string document = "<!DOCTYPE brandedDriver [<!ENTITY e0 'x'>\n";
  // Each entity refers to the one before it, so following the last one to its text would take
  // 100000 nested steps.
  for (int link = 1; link <= kLinks; ++link) {
    document += "<!ENTITY e" + std::to_string(link) + " '&e" + std::to_string(link - 1) + ";'>\n";
  }
  // The attribute names the far end of the chain. The error must name that same entity, which
  // shows that the decoder stopped at the reference itself and did not descend to e0.
  document += "]>\n<brandedDriver><filename a=\"&e" + std::to_string(kLinks) + ";\">x</filename>";
  document += "</brandedDriver>";
  BrandedDriver driver;
  Error error = decodeBrandedDriver(document, &driver);
  EXPECT_EQ(error.message(), "XML syntax error on line " + std::to_string(kLinks + 3) +
                                 ": invalid character entity &e" + std::to_string(kLinks) + ";");
}

// A prolog of many small pieces, each line of it counted once: the line of a
// fault after them is exact.
TEST(DecodeBrandedDriver, PrologOfManyPiecesKeepsItsLineCount) {
  constexpr int kPieces = 300000;
  std::string prolog;
  // Stray text alternates with instructions and comments, so the prolog never becomes one long
  // run. Each piece holds exactly one line end, LF in the even ones and CR LF in the odd ones;
  // counting CR LF as two would move the expected line.
  for (int piece = 0; piece < kPieces; ++piece) prolog += piece % 2 ? "a\r\n<!---->" : "b\n<?p?>";
  BrandedDriver driver;
  // The same prolog in front of a valid root has to be accepted, so the error below can come only
  // from the added reference.
  EXPECT_FALSE(decodeBrandedDriver(prolog + withFilename("tool.exe"), &driver));
  EXPECT_EQ(driver.Filename, "tool.exe");
  Error error = decodeBrandedDriver(prolog + "\n&e;" + withFilename("tool.exe"), &driver);
  // The 300000 pieces end on line kPieces + 1, and the line feed added before &e; moves it to
  // kPieces + 2, or 300002.
  EXPECT_EQ(error.message(), "XML syntax error on line " + std::to_string(kPieces + 2) +
                                 ": invalid character entity &e;");
}

// Entities that refer to one another are never expanded, in content or in
// attributes: the document is refused at once instead of growing in memory.
TEST(DecodeBrandedDriver, RefusesEntityExpansionBombs) {
  std::string declarations =
      "<!DOCTYPE brandedDriver [<!ENTITY a0 'laugh laugh laugh laugh laugh'>";
  // Each level repeats the one below ten times, so a12 stands for 10^12 copies of the 29 bytes of
  // a0, about 29 terabytes, from declarations of less than a kilobyte.
  for (int level = 1; level <= 12; ++level) {
    std::string previous = "&a" + std::to_string(level - 1) + ";";
    std::string value;
    for (int copy = 0; copy < 10; ++copy) value += previous;
    declarations += "<!ENTITY a" + std::to_string(level) + " '" + value + "'>";
  }
  declarations += "]>";
  // Content and attribute values get a document each, since a decoder may resolve references in
  // the two places by different paths.
  const std::vector<std::string> documents = {
      declarations + "<brandedDriver><filename>&a12;</filename></brandedDriver>",
      declarations + "<brandedDriver><filename a='&a12;'>x</filename></brandedDriver>",
  };
  for (const std::string& document : documents) {
    // A steady clock, because a change of the system time during the test would distort the
    // measured time.
    auto started = std::chrono::steady_clock::now();
    BrandedDriver driver;
    Error error = decodeBrandedDriver(document, &driver);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.message().rfind("XML syntax error on line 1: ", 0), 0u) << error.message();
    // The bound is generous for a slow machine, yet far too short for an expansion of that size.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  }
}

}  // namespace
