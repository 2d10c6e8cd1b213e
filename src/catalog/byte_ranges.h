#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace naj {

// One selected part of a file: `length` bytes from `first`. Never empty.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  std::uint64_t last() const { return first + length - 1; }
};

enum class RangeOutcome {
  kWholeFile,  // no usable range: send the whole file with 200
  kRanges,     // send `ranges` with 206
  kInvalid,    // 416 "invalid range"
  kNoOverlap,  // 416 "invalid range: failed to overlap", Content-Range "bytes */S"
};

struct RangeSelection {
  RangeOutcome outcome = RangeOutcome::kWholeFile;
  std::vector<ByteRange> ranges;  // in header order, overlaps and repeats kept; kRanges only
};

// Interprets a Range header value for a file of `size` bytes. Empty value, a
// bare "bytes=" and ranges whose lengths add up to more than the file all
// mean the whole file. Members are "FIRST-LAST", "FIRST-" or "-SUFFIX" with
// decimal numbers; LAST and SUFFIX are clipped to the file; a member starting
// at or beyond the end (or "-0") is dropped as not overlapping, and only when
// nothing is left does that make the request unsatisfiable. The first
// malformed member makes the whole value invalid. Pure function.
RangeSelection parseByteRanges(std::string_view value, std::uint64_t size);

}  // namespace naj
