#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace naj {

// Reads past a request body in chunked transfer coding as it arrives, so that
// the next request on the connection can be parsed. The chunk data is
// discarded; extensions and trailer fields are skipped unchecked.
class ChunkedBodySkipper {
 public:
  enum class Result { kNeedMore, kDone, kMalformed };

  // Takes the next bytes of the connection. Sets `consumed` to the bytes that
  // belong to the body (all of them for kNeedMore; up to the body's end for
  // kDone). After kMalformed the connection cannot be read any further.
  Result consume(std::string_view bytes, size_t& consumed);

 private:
  enum class State {
    kSizeStart,  // before the first hexadecimal digit of a chunk size
    kSize,       // among the digits
    kSizeTail,   // after the digits: whitespace or an extension up to LF
    kData,       // chunk data, `remaining_` bytes left
    kDataCr,     // the CR after chunk data
    kDataLf,     // the LF after chunk data
    kTrailerStart,
    kTrailerLine,
    kTrailerEndLf,
  };
  State state_ = State::kSizeStart;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  bool inExtension_ = false;
  std::uint64_t remaining_ = 0;
};

}  // namespace naj
