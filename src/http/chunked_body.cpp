/*
 * Steps a state machine through a chunked body, keeping its place in members so that input may be
 * split anywhere, even inside a size or a CR LF pair. A size line leads to data, its line end and
 * the next size line. Size zero leads to the trailer instead, where an empty line ends the body.
 */
#include "http/chunked_body.h"

#include <algorithm>

#include "base/hex.h"

namespace naj {

ChunkedBodySkipper::Result ChunkedBodySkipper::consume(std::string_view bytes, size_t& consumed) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (state_ == State::kData) {
      // Data is skipped in bulk, up to the chunk's end or the end of this input.
      std::uint64_t take = std::min<std::uint64_t>(remaining_, bytes.size() - at);
      remaining_ -= take;
      at += static_cast<size_t>(take);
      if (remaining_ == 0) state_ = State::kDataCr;
      continue;
    }
    char c = bytes[at++];
    switch (state_) {
      case State::kSizeStart:
      case State::kSize: {
        int digit = hexDigitValue(c);
        if (digit >= 0) {
          // Sixteen digits fill 64 bits, so size_ cannot overflow; leading zeros count as well.
          if (++digits_ > 16) return Result::kMalformed;  // beyond 64 bits
          // For "1a" this yields 1, then 1 * 16 + 10 = 26.
          size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
          state_ = State::kSize;
          break;
        }
        if (state_ == State::kSizeStart) return Result::kMalformed;
        state_ = State::kSizeTail;
        // The character that ended the digits still has to be judged, as it may be the LF itself.
        [[fallthrough]];
      }
      case State::kSizeTail:
        if (c == '\n') {
          if (size_ == 0) {
            state_ = State::kTrailerStart;
          } else {
            remaining_ = size_;
            state_ = State::kData;
          }
          size_ = 0;
          digits_ = 0;
          inExtension_ = false;
        } else if (c == ';') {
          inExtension_ = true;
        } else if (!inExtension_ && c != ' ' && c != '\t' && c != '\r') {
          return Result::kMalformed;
        }
        break;
      case State::kDataCr:
        if (c != '\r') return Result::kMalformed;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return Result::kMalformed;
        state_ = State::kSizeStart;
        break;
      case State::kTrailerStart:
        if (c == '\n') {
          consumed = at;
          return Result::kDone;
        }
        // A CR here must start the empty last line; other bytes open a trailer field.
        state_ = c == '\r' ? State::kTrailerEndLf : State::kTrailerLine;
        break;
      case State::kTrailerEndLf:
        if (c != '\n') return Result::kMalformed;
        consumed = at;
        return Result::kDone;
      case State::kTrailerLine:
        if (c == '\n') state_ = State::kTrailerStart;
        break;
      case State::kData:
        break;
    }
  }
  consumed = at;
  return Result::kNeedMore;
}

}  // namespace naj
