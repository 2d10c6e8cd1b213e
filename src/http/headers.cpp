/*
 * Keeps header fields as one run of text plus an index of 32-bit offsets. A value has no stored
 * end: it stops where the next field begins, so the index must stay in text order without gaps,
 * and remove() slides later fields down and rewrites their offsets. Lookups scan the index in
 * order and return views into the text, which add, set, remove and the capacity functions may
 * invalidate.
 */
#include "http/headers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace naj {

namespace {
// Independent of the process locale, unlike std::tolower; bytes outside A to Z pass unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

Headers::Field Headers::field(size_t index) const {
  const Entry& entry = index_[index];
  // With "Host" and "a" followed by "Accept", the value starts at 4 and ends at 5, where the next
  // name starts.
  size_t valueEnd = index + 1 < index_.size() ? index_[index + 1].nameStart : text_.size();
  std::string_view text(text_);
  return {text.substr(entry.nameStart, entry.valueStart - entry.nameStart),
          text.substr(entry.valueStart, valueEnd - entry.valueStart)};
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (size_t i = 0; i < index_.size(); ++i) {
    const Entry& entry = index_[i];
    // The name's length comes from the index alone, so most mismatches cost no look at the text.
    if (entry.valueStart - entry.nameStart != name.size()) continue;
    Field candidate = field(i);
    if (equalsIgnoringCase(candidate.first, name)) return candidate.second;
  }
  return std::nullopt;
}

std::string_view Headers::get(std::string_view name) const {
  return find(name).value_or(std::string_view());
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> result;
  for (size_t i = 0; i < index_.size(); ++i) {
    const Entry& entry = index_[i];
    if (entry.valueStart - entry.nameStart != name.size()) continue;
    Field candidate = field(i);
    if (equalsIgnoringCase(candidate.first, name)) result.push_back(candidate.second);
  }
  return result;
}

// The field moves to the end of the order. Neither argument may be a view into this object,
// because remove() shifts the text before add() reads it.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  constexpr size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // Offsets must fit 32 bits. text_ never exceeds the limit, so the subtraction cannot wrap.
  if (name.size() + value.size() > kLimit - text_.size()) {
    throw std::length_error("header fields beyond 4 GiB");
  }
  // An answer adds a handful of short fields: room for them at the first
  // growth spares an allocation per field.
  constexpr size_t kFirstBytes = 256;
  constexpr size_t kFirstFields = 8;
  size_t bytesNeeded = text_.size() + name.size() + value.size();
  if (bytesNeeded > text_.capacity()) {
    // At least doubles, so that a long run of adds does not copy the text each time: needing 300
    // bytes with room for 256 reserves 512.
    text_.reserve(std::max({bytesNeeded, 2 * text_.capacity(), kFirstBytes}));
  }
  if (index_.size() == index_.capacity()) {
    index_.reserve(std::max(2 * index_.capacity(), kFirstFields));
  }
  Entry entry;
  // Both offsets are taken before the append, which changes the size they are based on.
  entry.nameStart = static_cast<std::uint32_t>(text_.size());
  entry.valueStart = static_cast<std::uint32_t>(text_.size() + name.size());
  text_.append(name).append(value);
  index_.push_back(entry);
}

void Headers::remove(std::string_view name) {
  // Compacts in place: the kept fields slide down over the removed ones.
  size_t keptFields = 0;
  size_t keptBytes = 0;
  for (size_t i = 0; i < index_.size(); ++i) {
    // The next entry still has its old offset, since writes go to slot keptFields, which is never
    // past i.
    size_t fieldEnd = i + 1 < index_.size() ? index_[i + 1].nameStart : text_.size();
    // A copy, because the slot written below may be this very entry, and its old nameStart is
    // needed after the overwrite.
    const Entry entry = index_[i];
    std::string_view fieldName(text_.data() + entry.nameStart, entry.valueStart - entry.nameStart);
    if (equalsIgnoringCase(fieldName, name)) continue;
    size_t length = fieldEnd - entry.nameStart;
    // Source and target may overlap, hence memmove. Removing a 20-byte field behind one of 10
    // moves the next from 30 to 10.
    if (keptBytes != entry.nameStart) {
      std::memmove(text_.data() + keptBytes, text_.data() + entry.nameStart, length);
    }
    index_[keptFields].nameStart = static_cast<std::uint32_t>(keptBytes);
    index_[keptFields].valueStart =
        static_cast<std::uint32_t>(keptBytes + (entry.valueStart - entry.nameStart));
    ++keptFields;
    keptBytes += length;
  }
  index_.resize(keptFields);
  text_.resize(keptBytes);
}

void Headers::reserve(size_t bytes, size_t fields) {
  text_.reserve(bytes);
  index_.reserve(fields);
}

// Acts when more than a quarter is unused: of 1,000 bytes, 740 in use asks for a shrink, 750 does
// not.
void Headers::shrinkToFit() {
  // A buffer that is mostly used stays: a copy would cost more than it saves.
  if (text_.capacity() - text_.size() > text_.capacity() / 4) text_.shrink_to_fit();
  if (index_.capacity() - index_.size() > index_.capacity() / 4) index_.shrink_to_fit();
}

}  // namespace naj
