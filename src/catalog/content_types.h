#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_hash.h"

namespace naj {

// The system's type files, read in this order, each overlaying the ones before.
inline const std::vector<std::string> kSystemTypeFiles = {
    "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"};

// Extension (with its dot, ".png") to content type. Starts with the built-in
// table; type files overlay it. Not thread-safe while being filled; read-only
// use afterwards is.
class ContentTypeTable {
 public:
  ContentTypeTable();

  // Overlays the pairs of one type file: each line is split at whitespace;
  // "#" starts a comment; the first field is the type, each later one an
  // extension without its dot. Types that are not media types are skipped;
  // "text/" types without a charset get "; charset=utf-8". A file that cannot
  // be read is skipped (what was read before a read error stays). Lines over
  // 64 KiB are skipped without being held in memory.
  void overlayFile(const std::string& path);

  // Sets the type of an extension (".txt"); `type` is used as given.
  void set(std::string_view extension, std::string_view type);

  // The type of an extension, looked up exactly and then with its ASCII
  // letters lowered (matched against the lowered extensions of the table);
  // empty when there is none.
  std::string_view find(std::string_view extension) const;

 private:
  using Map = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
  Map exact_;
  Map lowered_;
};

// The built-in table overlaid by `typeFiles` in order.
ContentTypeTable loadContentTypes(const std::vector<std::string>& typeFiles);

// Whether `type` is a media type: type "/" subtype, both tokens, followed by
// optional "; attribute=value" parameters (value a token or a quoted string).
bool isMediaType(std::string_view type);

// The type of an extension in the process-wide table, which is built from
// kSystemTypeFiles once, at the first call, and never re-read. Thread-safe.
std::string_view contentTypeByExtension(std::string_view extension);

}  // namespace naj
