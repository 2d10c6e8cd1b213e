#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The header fields of a request or an answer, in the order they were added.
// Names are matched without regard to ASCII letter case; they keep the
// spelling with which they were added. Not thread-safe (each request and
// answer owns its own).
class Headers {
 public:
  // The first value of the field, or nullptr when it is absent.
  const std::string* find(std::string_view name) const;
  // The first value of the field, or the empty text when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of the field.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive equality, as header names and tokens are compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
