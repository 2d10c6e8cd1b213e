// libFuzzer entry for the chunked body skipper: any bytes give an outcome, and
// the outcome and the body's end do not depend on how the bytes are split
// into reads. A body it takes whole is framed by the rules: no chunk line
// holds a CR but before its LF, every chunk's data ends in CR LF, and what
// follows the last chunk line is header-like fields up to an empty line,
// within the limit. The input is also given as the trailer of an empty body
// and judged line by line by the header-field rules (http/tokens.h) under
// two limits: the skipper must come to the same outcome at the same byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked_body.h"
#include "http/connection.h"
#include "http/tokens.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;
using Result = ChunkedBodySkipper::Result;

struct Outcome {
  Result result;
  size_t bodyLength;  // kDone: the bytes of the body
  bool operator==(const Outcome& other) const {
    return result == other.result && bodyLength == other.bodyLength;
  }
};

// Feeds `bytes` in reads of `step` bytes until the skipper decides.
Outcome skipInReads(std::string_view bytes, size_t step, size_t limit = kMaxRequestHeadBytes) {
  ChunkedBodySkipper skipper(limit);
  size_t at = 0;
  while (at < bytes.size()) {
    const std::string_view read = bytes.substr(at, step);
    size_t consumed = static_cast<size_t>(-1);
    const Result result = skipper.consume(read, &consumed);
    if (result == Result::kMalformed) return {result, 0};
    check(consumed <= read.size());
    if (result == Result::kDone) {
      check(consumed > 0);
      return {result, at + consumed};
    }
    check(consumed == read.size());
    at += read.size();
  }
  return {Result::kNeedMore, 0};
}

// What the rules say of `trailer`, the bytes after a last chunk line, under
// `limit`: kDone with the length of the trailer section (up to its empty
// line), kMalformed at a line that breaks the header-field rules or past the
// limit, else kNeedMore. A line ends at LF, one CR before it belonging to the
// line end; an unfinished line is judged by what it holds so far, and one
// that holds a CR last has ended there (or holds a bare CR, a fault too).
Outcome trailerByTheRules(std::string_view trailer, size_t limit) {
  bool sawField = false;
  size_t at = 0;
  for (;;) {
    const size_t lineFeed = trailer.find('\n', at);
    const bool complete = lineFeed != std::string_view::npos;
    std::string_view content =
        trailer.substr(at, complete ? lineFeed - at : std::string_view::npos);
    const bool endsInCr = !content.empty() && content.back() == '\r';
    if (endsInCr) content.remove_suffix(1);
    const bool ended = complete || endsInCr;
    if (content.find('\r') != std::string_view::npos) return {Result::kMalformed, 0};
    if (content.empty()) {
      if (complete) {
        const size_t end = lineFeed + 1;
        return end <= limit ? Outcome{Result::kDone, end} : Outcome{Result::kMalformed, 0};
      }
    } else if (content.front() == ' ' || content.front() == '\t') {
      if (!sawField || !isFieldValue(content)) return {Result::kMalformed, 0};
    } else {
      const size_t colon = content.find(':');
      const std::string_view name = content.substr(0, colon);
      if (name.empty() || !isToken(name)) return {Result::kMalformed, 0};
      if (colon == std::string_view::npos) {
        if (ended) return {Result::kMalformed, 0};  // a line without a colon
      } else if (!isFieldValue(content.substr(colon + 1))) {
        return {Result::kMalformed, 0};
      }
      sawField = true;
    }
    if (!complete) {
      return trailer.size() > limit ? Outcome{Result::kMalformed, 0}
                                    : Outcome{Result::kNeedMore, 0};
    }
    at = lineFeed + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the chunks of a body the skipper took whole and checks their framing;
// returns where the trailer section starts.
size_t checkChunks(std::string_view body) {
  size_t at = 0;
  for (;;) {
    const size_t lineFeed = body.find('\n', at);
    check(lineFeed != std::string_view::npos);
    const std::string_view line = body.substr(at, lineFeed - at);
    const size_t carriageReturn = line.find('\r');
    check(carriageReturn == std::string_view::npos || carriageReturn + 1 == line.size());
    std::uint64_t size = 0;
    size_t digits = 0;
    while (digits < line.size() && hexValue(line[digits]) >= 0) {
      size = size * 16 + static_cast<std::uint64_t>(hexValue(line[digits]));
      ++digits;
    }
    check(digits > 0 && digits <= 16);
    at = lineFeed + 1;
    if (size == 0) return at;
    check(size <= body.size() - at && body.size() - at - size >= 2);
    at += static_cast<size_t>(size);
    check(body.substr(at, 2) == "\r\n");
    at += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = skipInReads(bytes, size == 0 ? 1 : size);
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{64}}) {
    check(skipInReads(bytes, step) == whole);
  }
  if (whole.result == Result::kDone) {
    // The body is complete on its own, and not one byte earlier.
    const std::string_view body = bytes.substr(0, whole.bodyLength);
    check(skipInReads(body, body.size()) == whole);
    check(skipInReads(body.substr(0, body.size() - 1), body.size()).result == Result::kNeedMore);
    // Framed by the rules, up to an empty line after well-formed fields.
    const size_t trailerStart = checkChunks(body);
    const std::string_view trailer = body.substr(trailerStart);
    check(trailerByTheRules(trailer, kMaxRequestHeadBytes) ==
          Outcome{Result::kDone, trailer.size()});
  }

  // The input as the trailer of an empty body, under a limit that it can
  // reach and one that it cannot.
  const std::string afterLastChunk = "0\r\n" + std::string(bytes);
  for (size_t limit : {size / 2, kMaxRequestHeadBytes}) {
    Outcome expected = trailerByTheRules(bytes, limit);
    if (expected.result == Result::kDone) expected.bodyLength += 3;
    check(skipInReads(afterLastChunk, afterLastChunk.size(), limit) == expected);
    check(skipInReads(afterLastChunk, 1, limit) == expected);
  }
  return 0;
}
