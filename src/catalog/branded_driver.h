#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace naj {

// The name of an XML element: its namespace part and its local part.
struct XmlName {
  // The namespace the root declares for its prefix (xmlns:p or xmlns), else
  // the prefix as written; empty for an unprefixed name without xmlns.
  std::string Space;
  std::string Local;
};

// What one catalog file yields. Texts without their element stay empty,
// `Order` without its element stays 0.
struct BrandedDriver {
  XmlName XMLName;          // the root element
  std::string PackageName;  // child packageName; read, not used
  std::string DisplayName;  // child displayName; logged
  std::string Version;      // child version; logged
  std::string Filename;     // child filename; the downloadable file name
  std::uint8_t Order = 0;   // child order; validated only
};

// Decodes one catalog file into a fresh record (whatever `*out` held is
// replaced). The root must be `brandedDriver`; its direct children
// packageName, displayName, version, filename and order fill the fields, the
// last occurrence winning; prefixes are ignored; values keep their white
// space (line ends made LF). Parsing is strict up to the root's end tag and
// nothing after it is read.
//
// Fails with "EOF" when there is no start tag, with the version or encoding
// error of an XML declaration, with "expected element type <brandedDriver>
// but have <NAME>", with "XML syntax error on line N: ..." for a document
// that is not well-formed, and with `order`'s number error. A document
// without filename decodes fine with an empty `Filename`.
Error decodeBrandedDriver(std::string_view document, BrandedDriver* out);

// The value of an `order` element from its character data: empty gives 0;
// otherwise the text trimmed of white space must be decimal digits of value
// at most 255. Fails with "parsing \"TEXT\": invalid syntax" or "parsing
// \"TEXT\": value out of range" (TEXT the trimmed text), judged digit by
// digit from the left.
Error parseOrder(std::string_view text, std::uint8_t* out);

}  // namespace naj
