/*
 * Splits a request target into the scheme, user, host, path and query of a Url. parseRequestTarget
 * peels the parts off one view in a fixed order: scheme, query, authority, then path, each step
 * leaving the next a shorter remainder. The helpers check bytes and escapes on views of the
 * target, and text is copied only when a part is stored. The path and user name are stored
 * decoded, while the host and query keep their escapes.
 */
#include "http/request_target.h"

#include <string>

#include "base/hex.h"

namespace naj {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return hexDigitValue(c) >= 0; }

// Resolves "%XX" escapes into `out`; false when a "%" is not followed by two
// hexadecimal digits.
bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  // Decoding never lengthens the text, so one reservation is enough.
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both digits must lie inside the input: "%4" has size 2, so i + 2 = 2 fails, while "%41"
    // passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) return false;
    *out += static_cast<char>(hexDigitValue(in[i + 1]) * 16 + hexDigitValue(in[i + 2]));
    i += 2;
  }
  return true;
}

// Every "%" starts a complete escape.
bool escapesWellFormed(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

enum class SchemeSplit { kNone, kFound, kInvalid };

// Splits "scheme:rest". A target whose first ':' comes after a byte that
// cannot be part of a scheme ("/a:b") has no scheme; one that begins with ':'
// is invalid.
SchemeSplit splitScheme(std::string_view target, std::string_view* scheme, std::string_view* rest) {
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" counts as having none; the caller then refuses it
      // for lacking a leading "/".
      if (i == 0) return SchemeSplit::kNone;
      continue;
    }
    if (c == ':') {
      if (i == 0) return SchemeSplit::kInvalid;
      *scheme = target.substr(0, i);
      *rest = target.substr(i + 1);
      return SchemeSplit::kFound;
    }
    return SchemeSplit::kNone;
  }
  return SchemeSplit::kNone;
}

// "" or ":" followed by decimal digits.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHostBytes(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"%";
  for (char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative.
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return escapesWellFormed(host);
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is sought only after the last
    // ']': "[::1]:80" leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validHostBytes(host);
}

bool validUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : userinfo) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "[user[:password]@]host[:port]".
bool parseAuthority(std::string_view authority, Url* url) {
  // The last '@' separates the parts, so "a@b@c" gives user "a@b" and host "c".
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!validHost(host)) return false;
  // The port stays in the host: "h:80" is stored whole.
  url->host.assign(host);
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return false;
  std::string_view name = userinfo.substr(0, userinfo.find(':'));
  // Covers the password too, which is checked here but not stored.
  if (!escapesWellFormed(userinfo)) return false;
  url->hasUser = true;
  return percentDecode(name, &url->user);
}

}  // namespace

bool parseRequestTarget(std::string_view method, std::string_view target, Url* url) {
  *url = Url();
  if (target.empty()) return false;
  for (char c : target) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so that bytes from 0x80 up pass.
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  // Must precede the CONNECT case, which would accept "*" as a host.
  if (target == "*") {
    url->path = "*";
    return true;
  }

  std::string_view rest = target;
  bool hasAuthority = false;
  // Splitting a scheme here would turn "example.com:443" into scheme "example.com" and rest "443".
  if (method == "CONNECT" && target[0] != '/') {
    hasAuthority = true;  // authority form: the whole target up to a path
  } else {
    std::string_view scheme;
    std::string_view afterScheme;
    switch (splitScheme(target, &scheme, &afterScheme)) {
      case SchemeSplit::kInvalid:
        return false;
      case SchemeSplit::kFound:
        url->scheme.assign(scheme);
        for (char& c : url->scheme) {
          if (isAlpha(c)) c = static_cast<char>(c | 0x20);  // schemes are case-insensitive
        }
        rest = afterScheme;
        break;
      case SchemeSplit::kNone:
        break;
    }
  }

  // The query: a lone trailing "?" is remembered as such.
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    // Cut off before the authority and path are sought, so a '/' or '@' in the query cannot shift
    // their bounds. With "/a?", question + 1 = 3 equals the size, so forceQuery is set.
    url->rawQuery.assign(rest.substr(question + 1));
    url->forceQuery = question + 1 == rest.size();
    rest = rest.substr(0, question);
  }

  if (!hasAuthority) {
    // An origin-form target starts with "/"; an absolute one without a
    // hierarchical part ("mailto:x") has no path to serve.
    if (rest.empty() || rest[0] != '/') return false;
    // Without a scheme, a leading "//" is plain path: "//a/b" names no host.
    if (!url->scheme.empty() && rest.substr(0, 2) == "//") {
      hasAuthority = true;
      rest.remove_prefix(2);
    }
  }
  if (hasAuthority) {
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!parseAuthority(authority, url)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  // Decoded last, so an escaped "%3F" becomes a '?' within the path and does not start a query.
  return percentDecode(rest, &url->path);
}

}  // namespace naj
