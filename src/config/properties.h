#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/property_statements.h"

namespace naj {

// One load of the configuration file: keys mapped to their values with every
// reference expanded. Immutable once built; lookups need no lock.
class PropertyTable {
 public:
  // The expanded value of `key`, or nullptr when the table lacks the key
  // (even when an environment variable of that name exists).
  const std::string* lookup(std::string_view key) const;

 private:
  friend Error parseProperties(std::string_view bytes, PropertyTable* out);
  StringMap expanded_;
};

// Parses and checks a whole configuration file: the properties syntax,
// escapes, continuations and the "${name}" references (names the file lacks
// come from the environment). Every value is expanded here, in file order, so
// lookups cannot fail and do no work. On failure `out` is untouched and the
// error carries the exact text ("properties: Line 3: invalid unicode literal",
// "malformed expression", "circular reference in:\n...", ...). Pure apart
// from reading the environment.
Error parseProperties(std::string_view bytes, PropertyTable* out);

// Reads the file at `path` whole and parses it. Only a regular file is read
// (readRegularFile of base/whole_file.h: a FIFO or a device never is), so a
// load neither blocks nor grows without end. Open and read failures give
// "open <path>: <reason>" and "read <path>: <reason>", "read <path>: is a
// directory" and "read <path>: not a regular file" among them; the path is
// escaped by the log's rule (base/log_escape.h).
Error loadProperties(const std::string& path, std::shared_ptr<const PropertyTable>* out);

}  // namespace naj
