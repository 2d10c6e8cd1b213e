// libFuzzer entry for the Range header: any value gives an outcome for files
// of several sizes, and selected ranges are never empty, lie inside the file
// and add up to no more than it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "catalog/byte_ranges.h"
#include "support/fuzz_check.h"

namespace {
using namespace naj;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const size_t members = 1 + static_cast<size_t>(std::count(value.begin(), value.end(), ','));
  for (std::uint64_t fileSize :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{1000},
        std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    const RangeSelection selection = parseByteRanges(value, fileSize);
    if (selection.outcome != RangeOutcome::kRanges) {
      check(selection.ranges.empty());
      continue;
    }
    check(!selection.ranges.empty() && selection.ranges.size() <= members);
    std::uint64_t total = 0;
    for (const ByteRange& range : selection.ranges) {
      check(range.length > 0 && range.first < fileSize);
      check(range.length <= fileSize - range.first);
      check(range.last() < fileSize);
      total += range.length;
      check(total <= fileSize);
    }
  }
  return 0;
}
