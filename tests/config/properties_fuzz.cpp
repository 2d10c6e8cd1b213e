// libFuzzer entry for the configuration file reader: any bytes give a table
// or an error, never a crash, a hang or a sanitizer report. A table holds
// every key of the file, and a value without "${" is kept as stored. An
// error, which goes to the log, is lines of printable text whatever the file
// holds: its only line ends are its own, and no other control character or
// invisible one comes through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/printable_table.h"
#include "base/utf8.h"
#include "config/properties.h"
#include "config/property_statements.h"
#include "support/fuzz_check.h"

namespace {
using namespace naj;

// Printable ASCII, line feeds, and valid UTF-8 sequences of graphic
// characters (base/printable_table.h) only.
bool isLinesOfPrintableText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte != '\n' && (byte < 0x20 || byte == 0x7f)) return false;
      ++at;
      continue;
    }
    char32_t codePoint = 0;
    const size_t length = decodeUtf8Sequence(text.substr(at), &codePoint);
    if (length == 0 || !isGraphicCodePoint(codePoint)) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The repaired text is valid UTF-8, so repairing it again changes nothing.
  std::string repaired;
  std::string_view decoded = toValidUtf8(bytes, &repaired);
  std::string again;
  check(toValidUtf8(decoded, &again).data() == decoded.data());

  StoredProperties stored;
  const bool statementsRead = !parsePropertyStatements(bytes, &stored);
  if (statementsRead) {
    for (const std::string* key : stored.keysInFileOrder) check(!key->empty());
  }

  PropertyTable table;
  if (Error error = parseProperties(bytes, &table)) {
    check(isLinesOfPrintableText(error.message()));
    return 0;
  }
  check(statementsRead);
  for (const std::string* key : stored.keysInFileOrder) {
    const std::string* value = table.lookup(*key);
    check(value != nullptr);
    const std::string& storedValue = stored.values.at(*key);
    if (storedValue.find("${") == std::string::npos) check(*value == storedValue);
  }
  return 0;
}
