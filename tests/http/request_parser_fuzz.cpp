// libFuzzer entry for the request-head parser: any bytes must give an outcome
// without a crash, and a complete head must lie within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ParsedHead head;
  ParseOutcome outcome = parseRequestHead(bytes, head);
  switch (outcome.state) {
    case ParseOutcome::State::kComplete:
      if (outcome.headLength == 0 || outcome.headLength > size) std::abort();
      if (head.request.method.empty() || head.request.target.empty()) std::abort();
      break;
    case ParseOutcome::State::kError:
      if (outcome.status != 400 && outcome.status != 501) std::abort();
      break;
    case ParseOutcome::State::kNeedMore:
      break;
  }
  return 0;
}
