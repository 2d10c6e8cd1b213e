#include "config/properties.h"

#include "base/log_escape.h"
#include "base/whole_file.h"
#include "config/property_expansion.h"

namespace naj {

const std::string* PropertyTable::lookup(std::string_view key) const {
  auto found = expanded_.find(key);
  return found == expanded_.end() ? nullptr : &found->second;
}

Error parseProperties(std::string_view bytes, PropertyTable* out) {
  StoredProperties stored;
  if (Error error = parsePropertyStatements(bytes, &stored)) return error;
  StringMap expanded;
  if (Error error = expandProperties(stored, &expanded)) return error;
  out->expanded_ = std::move(expanded);
  return Error();
}

Error loadProperties(const std::string& path, std::shared_ptr<const PropertyTable>* out) {
  std::string bytes;
  if (Error error = readRegularFile(path, escapedForLog(path), &bytes)) return error;

  auto table = std::make_shared<PropertyTable>();
  if (Error error = parseProperties(bytes, table.get())) return error;
  *out = std::move(table);
  return Error();
}

}  // namespace naj
