/*
 * Finds where a chunked request body ends without storing any of it, in a state machine whose
 * state survives between calls, so input may be split at any byte. consume() walks chunk lines a
 * byte at a time and skips chunk data in blocks. endChunkLine() then picks data or, after a zero
 * size, the trailer, which consumeTrailer() meters and trailerStep() parses. Bytes after the end
 * stay unconsumed for the next request.
 */
#include "http/chunked_body.h"

#include <algorithm>

#include "base/hex.h"
#include "http/connection.h"
#include "http/tokens.h"

namespace naj {

ChunkedBodySkipper::ChunkedBodySkipper() : ChunkedBodySkipper(kMaxRequestHeadBytes) {}

ChunkedBodySkipper::ChunkedBodySkipper(size_t maxTrailerBytes)
    : maxTrailerBytes_(maxTrailerBytes) {}

void ChunkedBodySkipper::endChunkLine() {
  if (size_ == 0) {
    state_ = State::kTrailerLineStart;
  } else {
    remaining_ = size_;
    state_ = State::kData;
  }
  // Cleared here because the next chunk's digits accumulate onto these fields.
  size_ = 0;
  digits_ = 0;
  inExtension_ = false;
}

ChunkedBodySkipper::Result ChunkedBodySkipper::trailerStep(std::string_view bytes, size_t* at) {
  switch (state_) {
    case State::kTrailerLineStart: {
      const char c = bytes[*at];
      if (c == ' ' || c == '\t') {
        // A continuation line, as a header field may have one.
        if (!sawField_) return Result::kMalformed;
        state_ = State::kTrailerValue;
        ++*at;
        return Result::kNeedMore;
      }
      if (c == '\n') {
        ++*at;
        return Result::kDone;
      }
      if (c == '\r') {
        state_ = State::kEndLf;
        ++*at;
        return Result::kNeedMore;
      }
      if (c == ':') return Result::kMalformed;  // a field without a name
      // The name's first byte is judged with the rest of the name.
      state_ = State::kTrailerName;
      // The byte is not taken yet, but it is no colon, CR or LF, so the name step either takes it
      // or rejects it; each step thus makes progress.
      return trailerStep(bytes, at);
    }
    case State::kTrailerName: {
      const size_t stop = std::min(bytes.find_first_of(":\r\n", *at), bytes.size());
      // A name split between reads is checked piece by piece; the piece is empty when a read
      // begins with the colon.
      if (stop > *at && !isToken(bytes.substr(*at, stop - *at))) return Result::kMalformed;
      *at = stop;
      if (*at == bytes.size()) return Result::kNeedMore;
      if (bytes[(*at)++] != ':') return Result::kMalformed;  // a line without a colon
      sawField_ = true;
      state_ = State::kTrailerValue;
      return Result::kNeedMore;
    }
    case State::kTrailerValue: {
      const size_t stop = std::min(bytes.find_first_of("\r\n", *at), bytes.size());
      if (!isFieldValue(bytes.substr(*at, stop - *at))) return Result::kMalformed;
      *at = stop;
      if (*at == bytes.size()) return Result::kNeedMore;
      state_ = bytes[(*at)++] == '\r' ? State::kTrailerLf : State::kTrailerLineStart;
      return Result::kNeedMore;
    }
    case State::kTrailerLf:
      if (bytes[(*at)++] != '\n') return Result::kMalformed;
      state_ = State::kTrailerLineStart;
      return Result::kNeedMore;
    case State::kEndLf:
      if (bytes[(*at)++] != '\n') return Result::kMalformed;
      return Result::kDone;
    default:
      return Result::kMalformed;  // not a trailer state: never reached
  }
}

ChunkedBodySkipper::Result ChunkedBodySkipper::consumeTrailer(std::string_view bytes, size_t* at) {
  while (*at < bytes.size()) {
    const size_t start = *at;
    const Result result = trailerStep(bytes, at);
    trailerBytes_ += *at - start;
    // Tested before kDone, so a trailer whose final line end crosses the limit is still malformed.
    if (result == Result::kMalformed || trailerBytes_ > maxTrailerBytes_) {
      return Result::kMalformed;
    }
    if (result == Result::kDone) return result;
  }
  return Result::kNeedMore;
}

ChunkedBodySkipper::Result ChunkedBodySkipper::consume(std::string_view bytes, size_t* consumed) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (state_ == State::kData) {
      // The minimum is taken in 64 bits, as a chunk size may exceed size_t; the result fits, being
      // at most the bytes at hand.
      std::uint64_t take = std::min<std::uint64_t>(remaining_, bytes.size() - at);
      remaining_ -= take;
      at += static_cast<size_t>(take);
      if (remaining_ == 0) state_ = State::kDataCr;
      continue;
    }
    // Relies on the trailer states being declared last in State.
    if (state_ >= State::kTrailerLineStart) {
      const Result result = consumeTrailer(bytes, &at);
      if (result == Result::kDone) *consumed = at;
      if (result != Result::kNeedMore) return result;
      continue;
    }
    char c = bytes[at++];
    switch (state_) {
      case State::kSizeStart:
      case State::kSize: {
        int digit = hexDigitValue(c);
        if (digit >= 0) {
          // Leading zeros count too, so size_ cannot overflow: a 17th digit is refused before it
          // is shifted in.
          if (++digits_ > 16) return Result::kMalformed;  // beyond 64 bits
          // For "1a": 1, then 1 * 16 + 10 = 26 bytes.
          size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
          state_ = State::kSize;
          break;
        }
        if (state_ == State::kSizeStart) return Result::kMalformed;
        state_ = State::kSizeTail;
        // The byte that ended the digits is itself the first of the tail.
        [[fallthrough]];
      }
      case State::kSizeTail:
        if (c == '\n') {
          endChunkLine();
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == ';') {
          // From here to the line end other bytes pass unchecked; without it only blanks may
          // follow the size, so "1 2" is malformed.
          inExtension_ = true;
        } else if (!inExtension_ && c != ' ' && c != '\t') {
          return Result::kMalformed;
        }
        break;
      case State::kSizeLf:
        if (c != '\n') return Result::kMalformed;  // a bare CR
        endChunkLine();
        break;
      case State::kDataCr:
        if (c != '\r') return Result::kMalformed;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return Result::kMalformed;
        state_ = State::kSizeStart;
        break;
      default:
        break;  // chunk data and trailers are taken above
    }
  }
  *consumed = at;
  return Result::kNeedMore;
}

}  // namespace naj
