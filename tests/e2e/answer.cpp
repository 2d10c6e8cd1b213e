/*
 * Cuts one HTTP answer off the front of a byte buffer and splits it into status, headers and body.
 * parseAnswer finds the empty line after the head, lets parseAnswerHead fill in the fields, then
 * uses the headers to find where the body ends. A result of 0 leaves the caller's Answer
 * untouched, so the same call can be repeated once more bytes have arrived.
 */
#include "answer.h"

#include <cctype>
#include <cstdlib>

namespace e2e {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may have, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

size_t Answer::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& entry : headers) count += equalsIgnoringCase(entry.first, name);
  return count;
}

void PrintTo(const Answer& answer, std::ostream* os) { *os << "answer:\n" << answer.raw; }

bool parseAnswerHead(std::string_view head, Answer* answer) {
  size_t lineEnd = head.find("\r\n");
  answer->statusLine = std::string(head.substr(0, lineEnd));
  // "HTTP/1.1 200" has exactly 12 characters, so the code read from offset 9 is present.
  if (answer->statusLine.size() < 12 || answer->statusLine.compare(0, 5, "HTTP/") != 0) {
    return false;
  }
  answer->status = std::atoi(answer->statusLine.c_str() + 9);
  answer->headers.clear();
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Blanks before the value are dropped; those after it stay.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    answer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

namespace {

// Decodes a chunked body from the front of `bytes`; returns the bytes used, 0
// when incomplete.
size_t parseChunked(std::string_view bytes, std::string* body) {
  size_t at = 0;
  body->clear();
  for (;;) {
    size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return 0;
    // strtoul stops at the first character that is not a hex digit, so "1a;x=1" gives 26.
    size_t size = std::strtoul(std::string(bytes.substr(at, lineEnd - at)).c_str(), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      // Trailers, then the empty line.
      for (;;) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) return 0;
        bool empty = end == at;
        at = end + 2;
        if (empty) return at;
      }
    }
    // The chunk's data and its closing CRLF must both be there. For "3\r\nabc\r\n0\r\n\r\n", at is
    // 3, 8 bytes are needed, and the whole body takes 13.
    if (bytes.size() < at + size + 2) return 0;
    body->append(bytes.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

size_t parseAnswer(std::string_view bytes, bool head, bool closed, Answer* answer) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  Answer parsed;
  if (!parseAnswerHead(bytes.substr(0, headEnd), &parsed)) return 0;
  size_t bodyStart = headEnd + 4;
  size_t end = bodyStart;
  bool noBody = head || parsed.status / 100 == 1 || parsed.status == 204 || parsed.status == 304;
  std::optional<std::string> encoding = parsed.header("Transfer-Encoding");
  std::optional<std::string> length = parsed.header("Content-Length");
  // Comes before the length headers because an answer to HEAD may carry a Content-Length with no
  // body behind it. Chunked in turn wins over Content-Length.
  if (noBody) {
    end = bodyStart;
  } else if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
    parsed.chunked = true;
    size_t used = parseChunked(bytes.substr(bodyStart), &parsed.body);
    if (used == 0) return 0;
    end = bodyStart + used;
  } else if (length) {
    size_t size = std::strtoull(length->c_str(), nullptr, 10);
    if (bytes.size() < bodyStart + size) return 0;
    parsed.body = std::string(bytes.substr(bodyStart, size));
    end = bodyStart + size;
  } else {
    // With neither header, the end of the body is known only once the peer has closed.
    if (!closed) return 0;
    parsed.body = std::string(bytes.substr(bodyStart));
    end = bytes.size();
  }
  // Bytes after this answer are left out; a following answer starts at the returned offset.
  parsed.raw = std::string(bytes.substr(0, end));
  *answer = std::move(parsed);
  return end;
}

}  // namespace e2e
