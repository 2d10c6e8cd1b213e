#include "config/property_statements.h"

#include <algorithm>

#include "base/hex.h"
#include "base/log_escape.h"
#include "base/utf8.h"

namespace naj {

const std::string* StoredProperties::find(std::string_view key) const {
  auto found = values.find(key);
  return found == values.end() ? nullptr : &found->second;
}

void StoredProperties::set(std::string key, std::string value) {
  auto [entry, added] = values.insert_or_assign(std::move(key), std::move(value));
  if (added) keysInFileOrder.push_back(&entry->first);
}

namespace {

// Space, TAB and form feed; no other character is a blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
// CR and LF are each a line end by themselves.
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The length of the UTF-8 character at the front of `text` (the text is
// valid UTF-8 by now).
size_t characterLength(std::string_view text) {
  char32_t ignored;
  return std::max<size_t>(1, decodeUtf8Sequence(text, &ignored));
}

// The value of an empty-key statement as its error shows it: in double
// quotes and escaped by the log's rule (base/log_escape.h), as every text from
// the file in a message is; a value longer than 10 bytes is cut to its first
// 10 characters, and "..." follows.
std::string quoteForError(std::string_view value) {
  bool cut = value.size() > 10;
  if (cut) {
    size_t end = 0;
    for (int characters = 0; characters < 10 && end < value.size(); ++characters) {
      end += characterLength(value.substr(end));
    }
    value = value.substr(0, end);
  }
  std::string quoted = quotedForLog(value);
  if (cut) quoted += "...";
  return quoted;
}

// Reads statements from valid UTF-8 text. Every special character of the
// syntax is ASCII and no byte of a multi-byte UTF-8 character is, so the
// reader can walk bytes and copy multi-byte characters through unchanged.
class StatementReader {
 public:
  explicit StatementReader(std::string_view text) : text_(text) {}

  Error readAll(StoredProperties* out) {
    for (;;) {
      skipWhile([](char c) { return isBlank(c) || isLineEnd(c); });
      if (atEnd()) return Error();
      if (text_[pos_] == '#' || text_[pos_] == '!') {
        skipWhile([](char c) { return !isLineEnd(c); });
        continue;
      }
      std::string key;
      if (Error error = readKey(&key)) return error;
      skipWhile(isBlank);
      if (!atEnd() && (text_[pos_] == ':' || text_[pos_] == '=')) ++pos_;
      skipWhile(isBlank);
      size_t valueStart = pos_;
      std::string value;
      if (Error error = readValue(&value)) return error;
      // Only a statement that begins with ":" or "=" has an empty key.
      if (key.empty()) return lineError(valueStart, quoteForError(value));
      out->set(std::move(key), std::move(value));
    }
  }

 private:
  bool atEnd() const { return pos_ == text_.size(); }

  template <typename Predicate>
  void skipWhile(Predicate predicate) {
    while (!atEnd() && predicate(text_[pos_])) ++pos_;
  }

  // "properties: Line <n>: <detail>", n being 1 + the LFs before `itemStart`.
  Error lineError(size_t itemStart, std::string_view detail) const {
    auto lineFeeds = std::count(text_.begin(), text_.begin() + itemStart, '\n');
    std::string message = "properties: Line " + std::to_string(lineFeeds + 1) + ": ";
    message.append(detail);
    return Error(std::move(message));
  }

  // Keys end at an unescaped blank, ":", "=" or line end; an escaped line end
  // becomes part of the key, since keys have no continuation.
  Error readKey(std::string* key) {
    size_t start = pos_;
    while (!atEnd()) {
      char c = text_[pos_];
      if (isBlank(c) || c == ':' || c == '=' || isLineEnd(c)) break;
      ++pos_;
      if (c != '\\') {
        key->push_back(c);
      } else if (!atEnd() && isLineEnd(text_[pos_])) {
        key->push_back(text_[pos_++]);
      } else if (Error error = appendEscape(start, key)) {
        return error;
      }
    }
    return Error();
  }

  // Values end at an unescaped line end. A backslash before a line end drops
  // both and the blanks that start the next line; with CR LF line ends only
  // the CR is dropped, so the LF then ends the value.
  Error readValue(std::string* value) {
    size_t start = pos_;
    while (!atEnd()) {
      char c = text_[pos_];
      if (isLineEnd(c)) break;
      ++pos_;
      if (c != '\\') {
        value->push_back(c);
      } else if (!atEnd() && isLineEnd(text_[pos_])) {
        ++pos_;
        skipWhile(isBlank);
      } else if (Error error = appendEscape(start, value)) {
        return error;
      }
    }
    return Error();
  }

  // Resolves the escape whose backslash was just passed and appends the
  // character it stands for.
  Error appendEscape(size_t itemStart, std::string* out) {
    if (atEnd()) return lineError(itemStart, "premature EOF");
    char c = text_[pos_++];
    switch (c) {
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'u':
        return appendUnicodeEscape(itemStart, out);
      default:
        out->push_back(c);
    }
    return Error();
  }

  Error appendUnicodeEscape(size_t itemStart, std::string* out) {
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = atEnd() ? -1 : hexDigitValue(text_[pos_]);
      if (digit < 0) return lineError(itemStart, "invalid unicode literal");
      code = code * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    // Half of a surrogate pair is no character of its own; pairs are not
    // combined.
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    appendUtf8(code, out);
    return Error();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Error parsePropertyStatements(std::string_view bytes, StoredProperties* out) {
  std::string repaired;
  return StatementReader(toValidUtf8(bytes, &repaired)).readAll(out);
}

}  // namespace naj
