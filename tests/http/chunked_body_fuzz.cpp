// libFuzzer entry for the chunked body skipper: any bytes give an outcome, and
// the outcome and the body's end do not depend on how the bytes are split
// into reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../support/fuzz_check.h"
#include "http/chunked_body.h"

namespace {

using namespace naj;

struct Outcome {
  ChunkedBodySkipper::Result result;
  size_t bodyLength;  // kDone: the bytes of the body
};

// Feeds `bytes` in reads of `step` bytes until the skipper decides.
Outcome skipInReads(std::string_view bytes, size_t step) {
  ChunkedBodySkipper skipper;
  size_t at = 0;
  while (at < bytes.size()) {
    const std::string_view read = bytes.substr(at, step);
    size_t consumed = static_cast<size_t>(-1);
    const ChunkedBodySkipper::Result result = skipper.consume(read, consumed);
    if (result == ChunkedBodySkipper::Result::kMalformed) return {result, 0};
    check(consumed <= read.size());
    if (result == ChunkedBodySkipper::Result::kDone) {
      check(consumed > 0);
      return {result, at + consumed};
    }
    check(consumed == read.size());
    at += read.size();
  }
  return {ChunkedBodySkipper::Result::kNeedMore, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Outcome whole = skipInReads(bytes, size == 0 ? 1 : size);
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{64}}) {
    const Outcome pieces = skipInReads(bytes, step);
    check(pieces.result == whole.result && pieces.bodyLength == whole.bodyLength);
  }
  if (whole.result == ChunkedBodySkipper::Result::kDone) {
    // The body is complete on its own, and not one byte earlier.
    const std::string_view body = bytes.substr(0, whole.bodyLength);
    const Outcome alone = skipInReads(body, body.size());
    check(alone.result == whole.result && alone.bodyLength == whole.bodyLength);
    check(skipInReads(body.substr(0, body.size() - 1), body.size()).result ==
          ChunkedBodySkipper::Result::kNeedMore);
  }
  return 0;
}
