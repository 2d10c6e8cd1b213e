#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace naj {

// The header fields of a request or an answer, in the order they were added.
// Names are matched without regard to ASCII letter case; they keep the
// spelling with which they were added. Not thread-safe (each request and
// answer owns its own).
//
// All names and values share one buffer, and each field costs one small
// index entry besides its bytes, so that a request head of many tiny fields
// takes memory in proportion to its size. Views returned by the read
// functions stay valid until the next change.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // The first value of the field, or nothing when it is absent.
  std::optional<std::string_view> find(std::string_view name) const;
  // The first value of the field, or the empty text when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Every value of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of the field. Throws std::length_error past 4 GiB of
  // names and values.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // Makes room for `fields` fields holding `bytes` bytes of names and values.
  void reserve(size_t bytes, size_t fields);
  // Gives back room that reserve() or growth left largely unused.
  void shrinkToFit();

  // The fields in order, as (name, value) views.
  class FieldList {
   public:
    class Iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Field;

      Iterator(const Headers* headers, size_t index) : headers_(headers), index_(index) {}
      Field operator*() const { return headers_->field(index_); }
      Iterator& operator++() {
        ++index_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++index_;
        return before;
      }
      bool operator==(const Iterator& other) const { return index_ == other.index_; }

     private:
      const Headers* headers_;
      size_t index_;
    };

    explicit FieldList(const Headers& headers) : headers_(headers) {}
    Iterator begin() const { return Iterator(&headers_, 0); }
    Iterator end() const { return Iterator(&headers_, size()); }
    size_t size() const { return headers_.index_.size(); }
    bool empty() const { return size() == 0; }
    Field operator[](size_t index) const { return headers_.field(index); }

   private:
    const Headers& headers_;
  };
  FieldList fields() const { return FieldList(*this); }

 private:
  // Where a field's name and value start in text_; the value ends where the
  // next field's name starts (or at the end of text_).
  struct Entry {
    std::uint32_t nameStart;
    std::uint32_t valueStart;
  };
  Field field(size_t index) const;

  std::string text_;  // names and values of all fields, back to back, in order
  std::vector<Entry> index_;
};

// ASCII case-insensitive equality, as header names and tokens are compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace naj
