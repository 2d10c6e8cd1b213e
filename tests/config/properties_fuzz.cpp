// libFuzzer entry for the configuration file reader: any bytes must give a
// table or an error, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/properties.h"
#include "config/property_statements.h"
#include "config/utf8_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The repaired text is valid UTF-8, so repairing it again changes nothing.
  std::string repaired;
  std::string_view decoded = decodeUtf8(bytes, &repaired);
  std::string again;
  if (decodeUtf8(decoded, &again).data() != decoded.data()) std::abort();

  StoredProperties stored;
  if (!parsePropertyStatements(bytes, &stored)) {
    for (const std::string* key : stored.keysInFileOrder) {
      if (key->empty()) std::abort();
    }
  }

  PropertyTable table;
  (void)parseProperties(bytes, &table);
  return 0;
}
