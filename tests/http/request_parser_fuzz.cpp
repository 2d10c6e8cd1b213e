// libFuzzer entry for the request-head parser: any bytes give an outcome
// without a crash. A complete head lies within the input, parses the same on
// its own, is not complete one byte earlier, and is found at the same length
// when its bytes arrive in pieces; a body length is the one its
// Content-Length spells.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;

// The head's end as HeadScanner finds it when the bytes arrive in pieces of
// `step` bytes.
size_t scanInPieces(std::string_view bytes, size_t step) {
  HeadScanner scanner;
  for (size_t have = 0; have < bytes.size();) {
    have = have + step < bytes.size() ? have + step : bytes.size();
    size_t length = scanner.scan(bytes.substr(0, have));
    if (length != HeadScanner::kNotFound) return length;
  }
  return HeadScanner::kNotFound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ParsedHead head;
  ParseOutcome outcome = parseRequestHead(bytes, &head);

  HeadScanner whole;
  const size_t scanned = whole.scan(bytes);
  check(scanned == scanInPieces(bytes, 1));
  check(scanned == scanInPieces(bytes, 7));

  switch (outcome.state) {
    case ParseOutcome::State::kComplete: {
      check(scanned > 0 && scanned <= size);
      check(!head.request.method.empty() && !head.request.target.empty());
      check(head.request.protoMajor == 1 || head.request.protoMajor == 2);
      if (head.request.protoMajor == 1 && head.request.protoMinor >= 1) {
        check(head.request.headers.has("Host"));
      }
      if (head.body.kind == BodyFraming::Kind::kLength) {
        check(head.body.length > 0);
        // The length is what the field's digits say, leading zeros aside.
        std::string_view digits = head.request.headers.get("Content-Length");
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        check(digits == std::to_string(head.body.length));
      }

      const std::string_view alone = bytes.substr(0, scanned);
      ParsedHead again;
      ParseOutcome aloneOutcome = parseRequestHead(alone, &again);
      check(aloneOutcome.state == ParseOutcome::State::kComplete);
      check(HeadScanner().scan(alone) == scanned);
      check(again.request.target == head.request.target);
      check(again.request.url.host == head.request.url.host);
      check(again.body.kind == head.body.kind && again.body.length == head.body.length);
      check(again.wantsClose == head.wantsClose);

      ParsedHead shorter;
      check(parseRequestHead(alone.substr(0, alone.size() - 1), &shorter).state ==
            ParseOutcome::State::kNeedMore);
      break;
    }
    case ParseOutcome::State::kError:
      check(scanned != HeadScanner::kNotFound);
      check(outcome.status == 400 || outcome.status == 501);
      check(outcome.status == 400 || outcome.reason.empty());
      break;
    case ParseOutcome::State::kNeedMore:
      check(scanned == HeadScanner::kNotFound);
      break;
  }
  return 0;
}
