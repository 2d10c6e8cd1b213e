#include "http/url.h"

#include <string_view>

#include "base/hex.h"

namespace naj {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Appends `text` with every byte that `keep` rejects written as "%XX".
template <typename Keep>
void appendPercentEncoded(std::string* out, std::string_view text, Keep keep) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      *out += ch;
    } else {
      *out += '%';
      appendHexByte(out, c, kUpperHexDigits);
    }
  }
}

// A path byte that may stand as it is: unreserved, a sub-delimiter, ":", "@" or "/".
bool keepInPath(unsigned char c) {
  return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/';
}

// A user-name byte that may stand as it is; ":" would start a password.
bool keepInUserName(unsigned char c) { return isUnreserved(c) || isSubDelimiter(c); }

}  // namespace

std::string escapePath(const std::string& decodedPath) {
  std::string out;
  out.reserve(decodedPath.size() + 8);
  appendPercentEncoded(&out, decodedPath, keepInPath);
  return out;
}

std::string Url::withPath(const std::string& newPath) const {
  std::string out;
  out.reserve(scheme.size() + host.size() + user.size() + newPath.size() + rawQuery.size() + 16);
  // Only an absolute-form target carries a scheme and an authority. A password
  // of the user-information part is not kept: it is never repeated to the
  // client in a Location header.
  if (!scheme.empty()) {
    out += scheme;
    out += "://";
    if (hasUser) {
      appendPercentEncoded(&out, user, keepInUserName);
      out += '@';
    }
    out += host;
  }
  appendPercentEncoded(&out, newPath, keepInPath);
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

}  // namespace naj
