#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/string_hash.h"

namespace naj {

using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// The statements of one configuration file: each key with its stored value
// (escapes resolved, references not yet expanded).
struct StoredProperties {
  StringMap values;
  // The keys in the order of their first statement; points into `values`,
  // whose nodes never move.
  std::vector<const std::string*> keysInFileOrder;

  // The stored value of `key`, or nullptr.
  const std::string* find(std::string_view key) const;
  // Adds the key, or replaces its value when an earlier statement had it.
  void set(std::string key, std::string value);
};

// Decodes `bytes` as UTF-8 (U+FFFD for each invalid byte) and reads its
// statements in the properties syntax of the configuration file: comments,
// keys with escapes, separators, values with escapes and continuations; a
// later statement of a key replaces an earlier one. Fails on the first
// escape error or empty key with "properties: Line <n>: <detail>", the line
// being where the key or value under way began (LF characters counted).
// On failure `out` may hold the statements read so far.
Error parsePropertyStatements(std::string_view bytes, StoredProperties* out);

}  // namespace naj
