#include "catalog/content_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file_descriptor.h"

namespace naj {

namespace {

// A type file line longer than this is skipped.
constexpr size_t kMaxLineLength = 64 * 1024;

constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string lowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Counting "\r" as a separator lets files with CR LF line ends work: the CR left before the
// removed "\n" never becomes part of an extension.
bool isFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accepts visible ASCII except the separators listed below. Since "/" is one of them, a type token
// stops right before its slash.
bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) == std::string_view::npos;
}

// Consumes a non-empty token from the front of `*text` into `*token`.
bool consumeToken(std::string_view* text, std::string_view* token) {
  size_t length = 0;
  while (length < text->size() && isTokenChar((*text)[length])) ++length;
  if (length == 0) return false;
  *token = text->substr(0, length);
  text->remove_prefix(length);
  return true;
}

// Consumes a quoted string ("..." with backslash escapes) from the front.
bool consumeQuotedString(std::string_view* text) {
  if (text->empty() || text->front() != '"') return false;
  for (size_t i = 1; i < text->size(); ++i) {
    if ((*text)[i] == '\\') {
      ++i;
    } else if ((*text)[i] == '"') {
      text->remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

void skipSpaces(std::string_view* text) {
  while (!text->empty() && (text->front() == ' ' || text->front() == '\t')) text->remove_prefix(1);
}

// Parses a media type; reports in `*hasCharset` whether it has a "charset"
// parameter.
bool parseMediaType(std::string_view text, bool* hasCharset) {
  *hasCharset = false;
  std::string_view type;
  std::string_view subtype;
  skipSpaces(&text);
  if (!consumeToken(&text, &type) || text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  if (!consumeToken(&text, &subtype)) return false;
  while (true) {
    skipSpaces(&text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    skipSpaces(&text);
    if (text.empty()) return true;  // a trailing ";" is tolerated
    std::string_view attribute;
    if (!consumeToken(&text, &attribute)) return false;
    skipSpaces(&text);
    if (text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    skipSpaces(&text);
    std::string_view value;
    if (!consumeToken(&text, &value) && !consumeQuotedString(&text)) return false;
    if (lowerAscii(attribute) == "charset") *hasCharset = true;
  }
}

// Splits at whitespace into `*fields` (views into `line`).
void splitFields(std::string_view line, std::vector<std::string_view>* fields) {
  fields->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSeparator(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isFieldSeparator(line[i])) ++i;
    if (i > start) fields->push_back(line.substr(start, i - start));
  }
}

}  // namespace

ContentTypeTable::ContentTypeTable() {
  for (const auto& [extension, type] : kBuiltinTypes) set(extension, type);
}

// When two extensions differ only in case, each keeps its own exact entry, while the lowered entry
// holds whichever was set last.
void ContentTypeTable::set(std::string_view extension, std::string_view type) {
  exact_.insert_or_assign(std::string(extension), std::string(type));
  lowered_.insert_or_assign(lowerAscii(extension), std::string(type));
}

// The result is a view into the table's own string, so it must not be used after that entry is set
// again or the table is gone.
std::string_view ContentTypeTable::find(std::string_view extension) const {
  if (auto found = exact_.find(extension); found != exact_.end()) return found->second;
  if (auto found = lowered_.find(lowerAscii(extension)); found != lowered_.end()) {
    return found->second;
  }
  return {};
}

void ContentTypeTable::overlayFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) return;

  std::vector<std::string_view> fields;
  std::string extension;
  std::string type;
  const auto applyLine = [&](std::string_view line) {
    splitFields(line, &fields);
    if (fields.size() < 2 || fields[0].front() == '#') return;
    bool hasCharset = false;
    if (!parseMediaType(fields[0], &hasCharset)) return;
    type.assign(fields[0]);
    if (!hasCharset && type.compare(0, 5, "text/") == 0) type += "; charset=utf-8";
    for (size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
      extension.assign(".").append(fields[i]);
      set(extension, type);
    }
  };

  std::string line;
  bool overlong = false;  // the current line passed the limit and is being skipped
  char buffer[16 * 1024];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0 && !overlong) applyLine(line);  // a last line without "\n"
      break;
    }
    std::string_view chunk(buffer, static_cast<size_t>(count));
    while (!chunk.empty()) {
      const size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!overlong && line.size() + piece.size() <= kMaxLineLength) {
        line.append(piece);
      } else {
        overlong = true;
        line.clear();
      }
      if (newline == std::string_view::npos) break;
      if (!overlong) applyLine(line);
      line.clear();
      overlong = false;
      chunk.remove_prefix(newline + 1);
    }
  }
}

ContentTypeTable loadContentTypes(const std::vector<std::string>& typeFiles) {
  ContentTypeTable table;
  for (const std::string& path : typeFiles) table.overlayFile(path);
  return table;
}

bool isMediaType(std::string_view type) {
  bool hasCharset = false;
  return parseMediaType(type, &hasCharset);
}

std::string_view contentTypeByExtension(std::string_view extension) {
  static std::once_flag once;
  static const ContentTypeTable* table = nullptr;
  // Built on first use and kept for the life of the process (never freed, so
  // no thread can see it destroyed at exit).
  std::call_once(once, [] { table = new ContentTypeTable(loadContentTypes(kSystemTypeFiles)); });
  return table->find(extension);
}

}  // namespace naj
