/*
 * Checks how file extensions map to content types. The table starts from built-in entries, type
 * files are laid over it in the order given, and a lookup tries the extension as written before
 * its lower-case form. The tests write small type files and read the result through find, which
 * gives an empty string for an extension without a type. The last test holds the process-wide
 * table against a fresh load of the same system files, because their contents differ between
 * machines.
 */
#include "catalog/content_types.h"

#include <gtest/gtest.h>

#include <string>

#include "static_file_fixture.h"

namespace {

using namespace naj;

// Extensions are looked up with their leading dot, so "png" finds nothing where ".png" does.
TEST(ContentTypeTable, BuiltInTable) {
  const ContentTypeTable table;
  const struct {
    std::string_view extension;
    std::string_view type;
  } cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      // Exact first, then lowered.
      {".PNG", "image/png"},
      {".Xml", "text/xml; charset=utf-8"},
      // Unknown and missing extensions.
      {".exe", ""},
      {"", ""},
      {"png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.find(c.extension), c.type) << c.extension;
}

TEST(ContentTypeTable, TypeFilesOverlayInOrder) {
  const TempDir dir;
  // text/plain gains a utf-8 charset because it names none, while text/x-shown keeps its latin1.
  // The UPPER line ends in a carriage return that must not become part of the extension, and the
  // last line has no newline at all.
  const std::string first = dir.write("first.types",
                                      "# comment line\n"
                                      "application/x-first\tone two # three\n"
                                      "text/plain txt\n"
                                      "text/x-shown;charset=latin1 shown\n"
                                      "application/xml xml\n"
                                      "lonelytype\n"
                                      "notatype ntt\n"
                                      "text/ bad1\n"
                                      "a/b;x bad2\n"
                                      "#application/x-hidden hidden\n"
                                      "Image/X-Upper UPPER\r\n"
                                      "application/x-last last");
  const std::string second = dir.write("second.types", "application/x-second two xml\n");
  // missing.types is never written, yet the entries of second.types must still arrive, so a file
  // that cannot be opened does not end the loading.
  const ContentTypeTable table =
      loadContentTypes({first, dir.path("missing.types"), dir.path(""), second});

  const struct {
    std::string_view extension;
    std::string_view type;
  } cases[] = {
      {".one", "application/x-first"},
      {".two", "application/x-second"},  // a later file wins
      {".three", ""},                    // after "#"
      {".txt", "text/plain; charset=utf-8"},
      {".shown", "text/x-shown;charset=latin1"},
      {".xml", "application/x-second"},  // replaces the built-in entry
      {".ntt", ""},
      {".bad1", ""},
      {".bad2", ""},
      {".hidden", ""},
      {".UPPER", "Image/X-Upper"},
      {".upper", "Image/X-Upper"},  // lowered lookup against lowered entries
      {".last", "application/x-last"},
      {".png", "image/png"},  // built-in entries stay
  };
  for (const auto& c : cases) EXPECT_EQ(table.find(c.extension), c.type) << c.extension;
}

TEST(ContentTypeTable, OverlongLineIsSkippedAndReadingGoesOn) {
  const TempDir dir;
  std::string content = "application/x-before before\n";
  // The line is 24 + 71680 = 71704 characters. Its extension "long" stands well inside the first
  // 64 KiB, yet .long must stay unknown, so the line is dropped whole and not cut short.
  content += "application/x-long long " + std::string(70 * 1024, 'x') + "\n";
  content += "application/x-after after\n";
  // A line just at the limit is still read.
  std::string atLimit = "application/x-limit limit ";
  // Brings the line to exactly 65536 characters without its newline: 26 of text and 65510 of
  // filler.
  atLimit += std::string(64 * 1024 - atLimit.size(), 'y');
  content += atLimit + "\n";
  const ContentTypeTable table = loadContentTypes({dir.write("long.types", content)});

  EXPECT_EQ(table.find(".before"), "application/x-before");
  EXPECT_EQ(table.find(".long"), "");
  EXPECT_EQ(table.find(".after"), "application/x-after");
  EXPECT_EQ(table.find(".limit"), "application/x-limit");
}

// A bare trailing semicolon is accepted, but a parameter once begun needs an equals sign and a
// value, and a quoted value must be closed. "pl(ain" fails because a parenthesis is not a token
// character.
TEST(IsMediaType, AcceptsTypeSubtypeAndParameters) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"text/plain", true},
      {"application/vnd.ms-fontobject", true},
      {"image/svg+xml", true},
      {"text/plain;charset=utf-8", true},
      {"text/plain; charset=\"utf-8\"; format=flowed", true},
      {"text/plain;", true},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text/plain/x", false},
      {"text/pl(ain", false},
      {"text/plain;charset", false},
      {"text/plain;charset=", false},
      {"text/plain;charset=\"open", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMediaType(c.text), c.valid) << c.text;
}

TEST(ContentTypeByExtension, ProcessTableOverlaysTheSystemFiles) {
  // The process table is the built-in table overlaid by the system files that
  // exist here; it must agree with a fresh load of the same files.
  const ContentTypeTable expected = loadContentTypes(kSystemTypeFiles);
  for (std::string_view extension : {".xml", ".png", ".txt", ".html", ".PNG", ".none-such"}) {
    EXPECT_EQ(contentTypeByExtension(extension), expected.find(extension)) << extension;
  }
  // These fixed values also need the system files to leave .png as image/png and to list no type
  // for .none-such.
  EXPECT_EQ(contentTypeByExtension(".png"), "image/png");
  EXPECT_EQ(contentTypeByExtension(".none-such"), "");
}

}  // namespace
