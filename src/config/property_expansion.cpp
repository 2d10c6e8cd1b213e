#include "config/property_expansion.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// References may nest 63 deep below the key whose value is expanded.
constexpr size_t kMaxChainLength = 64;

// A cycle error lists the stored values of its chain; the database password
// must not reach the process log through it.
constexpr std::string_view kSecretKey = "DBPASS";
constexpr std::string_view kSecretMask = "********";

class Expander {
 public:
  explicit Expander(const StoredProperties& stored) : stored_(stored) {}

  // Expands the stored value of `key` into `*text`.
  Error expandKey(const std::string& key, const std::string& value, std::string* text) {
    chain_.assign(1, key);
    *text = value;
    return expand(text);
  }

 private:
  // Expands `*text` in place; chain_ holds the names whose values led here.
  Error expand(std::string* text) {
    if (chain_.size() > kMaxChainLength) return Error("expansion too deep");
    size_t searchFrom = 0;
    for (;;) {
      size_t open = text->find("${", searchFrom);
      if (open == std::string::npos) return Error();
      size_t close = text->find('}', open + 2);
      if (close == std::string::npos) return Error("malformed expression");
      std::string_view name(text->data() + open + 2, close - open - 2);
      for (std::string_view earlier : chain_) {
        if (earlier == name) return circularReference();
      }

      std::string replacement = replacementFor(name);
      // `name` points into `*text`, which stays untouched until the
      // replacement is expanded.
      chain_.push_back(name);
      Error error = expand(&replacement);
      chain_.pop_back();
      if (error) return error;

      text->replace(open, close + 1 - open, replacement);
      // Nothing before `open` held a "${", but its last "$" may now form
      // one with the replacement.
      searchFrom = open == 0 ? 0 : open - 1;
    }
  }

  std::string replacementFor(std::string_view name) const {
    if (const std::string* value = stored_.find(name)) return *value;
    // No environment variable has an empty name or one holding "=" or NUL.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != name.npos) return {};
    const char* fromEnvironment = std::getenv(std::string(name).c_str());
    return fromEnvironment ? fromEnvironment : "";
  }

  Error circularReference() const {
    std::string message = "circular reference in:\n";
    for (std::string_view name : chain_) {
      message.append(name).append("=");
      if (const std::string* value = stored_.find(name)) {
        message.append(name == kSecretKey ? kSecretMask : std::string_view(*value));
      }
      message.append("\n");
    }
    return Error(std::move(message));
  }

  const StoredProperties& stored_;
  std::vector<std::string_view> chain_;
};

}  // namespace

Error expandProperties(const StoredProperties& stored, StringMap* out) {
  Expander expander(stored);
  StringMap expanded;
  expanded.reserve(stored.values.size());
  for (const std::string* key : stored.keysInFileOrder) {
    std::string text;
    if (Error error = expander.expandKey(*key, *stored.find(*key), &text)) return error;
    expanded.emplace(*key, std::move(text));
  }
  *out = std::move(expanded);
  return Error();
}
