// libFuzzer entry for the catalog file decoder and its prolog scan: any bytes
// decode or fail with a message, without a crash. The prolog scan's blanks
// are ordered, disjoint and inside the document; a blanked copy keeps every
// line end in place; a syntax error names a line the document has; a decoded
// record comes from the root brandedDriver.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/branded_driver.h"
#include "catalog/xml_prolog.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;

// Lines of the text: LF, CR LF and a lone CR each end one.
unsigned long lineCount(std::string_view text) {
  unsigned long lines = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++lines;
    }
  }
  return lines;
}

// The line number of a "XML syntax error on line N: ..." message, or 0 for
// another message.
unsigned long errorLine(const std::string& message) {
  constexpr std::string_view kPrefix = "XML syntax error on line ";
  if (message.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  unsigned long line = 0;
  size_t at = kPrefix.size();
  check(at < message.size() && message[at] >= '0' && message[at] <= '9');
  while (at < message.size() && message[at] >= '0' && message[at] <= '9') {
    check(line < 100000000);
    line = line * 10 + static_cast<unsigned long>(message[at++] - '0');
  }
  check(message.compare(at, 2, ": ") == 0);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const unsigned long lines = lineCount(document);

  std::vector<ByteSpan> blanks;
  const Error prologError = scanProlog(document, &blanks);
  std::string blanked(document);
  size_t previousEnd = 0;
  for (const ByteSpan& range : blanks) {
    check(range.begin >= previousEnd && range.begin < range.end && range.end <= size);
    blankSpan(blanked, range);
    for (size_t i = range.begin; i < range.end; ++i) {
      const char original = document[i];
      check(blanked[i] == (original == '\n' || original == '\r' ? original : ' '));
    }
    previousEnd = range.end;
  }
  check(blanked.size() == size);
  if (prologError) check(errorLine(prologError.message()) <= lines);

  BrandedDriver driver;
  driver.Filename = std::string("\0stale", 6);  // no document can hold a NUL
  const Error error = decodeBrandedDriver(document, &driver);
  if (error) {
    check(!error.message().empty());
    check(errorLine(error.message()) <= lines);
    if (prologError) check(error.message() == prologError.message());
  } else {
    check(!prologError);
    check(driver.XMLName.Local == "brandedDriver");
    check(driver.Filename != std::string("\0stale", 6));
  }
  return 0;
}
