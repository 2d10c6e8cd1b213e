// libFuzzer entry for the configuration file reader: any bytes give a table
// or an error, never a crash, a hang or a sanitizer report. A table holds
// every key of the file, and a value without "${" is kept as stored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../support/fuzz_check.h"
#include "base/utf8.h"
#include "config/properties.h"
#include "config/property_statements.h"

namespace {
using namespace naj;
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
  if (parseProperties(bytes, &table)) return 0;
  check(statementsRead);
  for (const std::string* key : stored.keysInFileOrder) {
    const std::string* value = table.lookup(*key);
    check(value != nullptr);
    const std::string& storedValue = stored.values.at(*key);
    if (storedValue.find("${") == std::string::npos) check(*value == storedValue);
  }
  return 0;
}
