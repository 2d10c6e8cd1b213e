#include "config/property_expansion.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_escape.h"

namespace naj {

namespace {

// References may nest 63 deep below the key whose value is expanded.
constexpr size_t kMaxChainLength = 64;

// How much more than the stored values themselves a load may produce: the
// expanded texts, and the names read while expanding, count against it.
// Without a bound, 63 lines of kN=${kN+1}${kN+1} ask for 2^63 bytes.
constexpr size_t kExpansionAllowance = size_t{1} << 20;

// A cycle error lists the stored values of its chain; the database password
// must not reach the process log through it.
constexpr std::string_view kSecretKey = "DBPASS";
constexpr std::string_view kSecretMask = "********";

// The expansion of one name's value, which does not depend on where the name
// is referenced: a reference to it anywhere else gives the same text, as long
// as the chain above it leaves room for `height` more names.
struct Expansion {
  std::string text;
  size_t height = 0;  // the longest chain of references below the name
};

using ExpansionMap = std::unordered_map<std::string, Expansion, StringHash, std::equal_to<>>;

// The text still to be read by one expansion, as a stack of pieces: the rest
// of the value, with the expanded replacements that were put in front of it.
// A replacement holds no "${" of its own, but its first "{" may complete a
// "$" before it and its last "$" a "{" after it, so the pieces are read as
// one text.
class PendingText {
 public:
  explicit PendingText(std::string_view text) {
    if (!text.empty()) pieces_.push_back(text);
  }
  bool empty() const { return pieces_.empty(); }
  void pushFront(std::string_view text) {
    if (!text.empty()) pieces_.push_back(text);
  }
  // Takes the text up to and including the next "{" (or all of it).
  std::string_view takeThroughBrace() {
    std::string_view& piece = pieces_.back();
    size_t brace = piece.find('{');
    size_t length = brace == std::string_view::npos ? piece.size() : brace + 1;
    return take(length);
  }
  // Moves the text up to the next "}" into `name` and drops the "}"; false
  // (with everything taken) when there is none.
  bool takeName(std::string* name) {
    name->clear();
    while (!pieces_.empty()) {
      std::string_view& piece = pieces_.back();
      size_t close = piece.find('}');
      if (close != std::string_view::npos) {
        name->append(take(close));
        take(1);
        return true;
      }
      name->append(take(piece.size()));
    }
    return false;
  }

 private:
  std::string_view take(size_t length) {
    std::string_view& piece = pieces_.back();
    std::string_view taken = piece.substr(0, length);
    piece.remove_prefix(length);
    if (piece.empty()) pieces_.pop_back();
    return taken;
  }

  std::vector<std::string_view> pieces_;  // the front piece last
};

class Expander {
 public:
  explicit Expander(const StoredProperties& stored) : stored_(stored) {
    budget_ = kExpansionAllowance;
    for (const auto& entry : stored.values) budget_ += entry.first.size() + entry.second.size();
  }

  // The expansion of the stored value of `key`, kept until the expander ends.
  Error expandKey(std::string_view key, const Expansion** result) {
    chain_.clear();
    return expandName(key, result);
  }

  // The expansions of the keys, moved out of the expander.
  StringMap takeKeys() {
    StringMap expanded;
    expanded.reserve(stored_.values.size());
    for (const std::string* key : stored_.keysInFileOrder) {
      expanded.emplace(*key, std::move(done_.find(*key)->second.text));
    }
    return expanded;
  }

 private:
  // The expansion of `name`'s value, referenced below chain_. Each name is
  // expanded once; a later reference takes the kept text after checking
  // that the chain leaves room for it. A kept expansion cannot hit a cycle
  // elsewhere: its names would then reach the name itself, which its own
  // expansion would have found.
  Error expandName(std::string_view name, const Expansion** result) {
    auto found = done_.find(name);
    if (found != done_.end()) {
      if (chain_.size() + 1 + found->second.height > kMaxChainLength) {
        return Error("expansion too deep");
      }
      *result = &found->second;
      return Error();
    }
    std::string replacement = replacementFor(name);
    Expansion expansion;
    chain_.push_back(name);
    Error error = expand(replacement, &expansion);
    chain_.pop_back();
    if (error) return error;
    *result = &done_.emplace(std::string(name), std::move(expansion)).first->second;
    return Error();
  }

  // Expands `value`, the value of the last name of chain_, into `*out`.
  // Works on the text read so far and the text still to read; the first
  // "${" in between is always at the end of the text read, so each byte is
  // read once however many references the value holds.
  Error expand(std::string_view value, Expansion* out) {
    if (chain_.size() > kMaxChainLength) return Error("expansion too deep");
    std::string& text = out->text;
    PendingText pending(value);
    std::string name;
    while (!pending.empty()) {
      std::string_view taken = pending.takeThroughBrace();
      text.append(taken);
      if (Error error = spend(taken.size())) return error;
      if (text.size() < 2 || text.compare(text.size() - 2, 2, "${") != 0) continue;
      text.resize(text.size() - 2);
      if (!pending.takeName(&name)) return Error("malformed expression");
      if (Error error = spend(name.size())) return error;
      for (std::string_view earlier : chain_) {
        if (earlier == name) return circularReference();
      }
      const Expansion* replacement = nullptr;
      if (Error error = expandName(name, &replacement)) return error;
      if (replacement->height + 1 > out->height) out->height = replacement->height + 1;
      pending.pushFront(replacement->text);
    }
    return Error();
  }

  Error spend(size_t bytes) {
    spent_ += bytes;
    return spent_ > budget_ ? Error("expansion too large") : Error();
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
    // The names and values come from the file (and the environment): each
    // escaped, so that the message keeps exactly its own line structure.
    for (std::string_view name : chain_) {
      appendEscapedTarget(&message, name);
      message.append("=");
      if (const std::string* value = stored_.find(name)) {
        appendEscapedTarget(&message, name == kSecretKey ? kSecretMask : std::string_view(*value));
      }
      message.append("\n");
    }
    return Error(std::move(message));
  }

  const StoredProperties& stored_;
  // The names whose values led to the expansion under way, the key first.
  // Each points into a caller's frame (or into stored_), which outlives it.
  std::vector<std::string_view> chain_;
  ExpansionMap done_;  // node-based: kept texts never move
  size_t budget_ = 0;
  size_t spent_ = 0;
};

}  // namespace

Error expandProperties(const StoredProperties& stored, StringMap* out) {
  Expander expander(stored);
  for (const std::string* key : stored.keysInFileOrder) {
    const Expansion* expansion = nullptr;
    if (Error error = expander.expandKey(*key, &expansion)) return error;
  }
  *out = expander.takeKeys();
  return Error();
}

}  // namespace naj
