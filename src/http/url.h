#pragma once

#include <string>

namespace naj {

// The parsed request target. Origin form ("/a%20b?x=1") fills path and the
// query fields; absolute form ("http://user@host/a") also fills
// scheme, user and host; "*" (OPTIONS) leaves path "*".
struct Url {
  std::string scheme;       // empty unless the target was in absolute form
  bool hasUser = false;     // the authority carried a user-information part
  std::string user;         // its user name, percent-escapes resolved
  std::string host;         // the authority's host[:port], as written
  std::string path;         // the decoded path (percent-escapes resolved)
  std::string rawQuery;     // the query without its "?"
  bool forceQuery = false;  // the target had a "?" with an empty query

  // The target rebuilt with `newPath` (decoded) in place of the path:
  // scheme and authority kept when present, the path percent-encoded, the
  // query kept as sent (a lone "?" included).
  std::string withPath(const std::string& newPath) const;
};

// Percent-encodes a decoded path for a Location header: bytes outside the
// unreserved and path-safe set become "%XX" (upper-case hexadecimal).
std::string escapePath(const std::string& decodedPath);

}  // namespace naj
