#include "pipeline/redirect.h"

#include <string>

#include "base/hex.h"

namespace naj {

namespace {

constexpr int kMovedPermanently = 301;

std::string escapeHighBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      appendHexByte(&out, c, kLowerHexDigits);
    }
  }
  return out;
}

void appendHtmlEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&#34;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      default:
        *out += c;
    }
  }
}

}  // namespace

void writeCleanPathRedirect(AnswerWriter& writer, std::string_view location) {
  writer.header().set("Location", location);
  writer.setStatus(kMovedPermanently);
}

void writeTrailingSlashRedirect(AnswerWriter& writer, const Request& request,
                                std::string_view target) {
  Headers& headers = writer.header();
  headers.set("Location", escapeHighBytes(target));
  if (!headers.has("Content-Type")) headers.set("Content-Type", "text/html; charset=utf-8");
  writer.setStatus(kMovedPermanently);
  if (request.method != "GET") return;
  std::string body = "<a href=\"";
  body.reserve(body.size() + target.size() + 40);
  appendHtmlEscaped(&body, target);
  body += "\">Moved Permanently</a>.\n\n";
  writer.write(body);
}

}  // namespace naj
