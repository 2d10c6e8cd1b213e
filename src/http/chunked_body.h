#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace naj {

// Reads past a request body in chunked transfer coding as it arrives, so that
// the next request on the connection can be parsed. Nothing of the body is
// kept. Its framing is checked as strictly as a request head, since a body
// that this reader and a peer in front of the service delimit differently
// would let the bytes of one request pass for another:
//  - a chunk line is a hexadecimal size (at most 16 digits), blanks and
//    extensions (from ";" on, skipped unchecked) and a line end, CR LF or a
//    bare LF; a CR anywhere else in it is malformed;
//  - chunk data is followed by CR LF;
//  - after the last chunk (size 0) come trailer fields, each by the rules of
//    a header field (http/request_parser.h): a name of token characters, a
//    colon and a value of field-value characters (http/tokens.h), then a
//    line end as above; a line that starts with a blank continues the field
//    before it. An empty line ends the body;
//  - the trailer section (every byte after the last chunk line, the empty
//    line included) holds at most the skipper's limit of bytes.
// Anything else is malformed.
class ChunkedBodySkipper {
 public:
  enum class Result { kNeedMore, kDone, kMalformed };

  // Trailers bounded as a request head is: kMaxRequestHeadBytes of
  // http/connection.h.
  ChunkedBodySkipper();
  // Trailers of at most `maxTrailerBytes` bytes.
  explicit ChunkedBodySkipper(size_t maxTrailerBytes);

  // Takes the next bytes of the connection. Sets `*consumed` to the bytes that
  // belong to the body (all of them for kNeedMore; up to the body's end for
  // kDone). After kMalformed the connection cannot be read any further.
  Result consume(std::string_view bytes, size_t* consumed);

 private:
  enum class State {
    kSizeStart,  // before the first hexadecimal digit of a chunk size
    kSize,       // among the digits
    kSizeTail,   // after the digits: whitespace or an extension up to the line end
    kSizeLf,     // the LF after the CR that ends a chunk line
    kData,       // chunk data, `remaining_` bytes left
    kDataCr,     // the CR after chunk data
    kDataLf,     // the LF after chunk data
    // The trailer's states, last: consume() tells them by their order.
    kTrailerLineStart,  // a field, a continuation line or the empty line
    kTrailerName,       // a field's name, before its colon
    kTrailerValue,      // a field's value, or a continuation line
    kTrailerLf,         // the LF after the CR that ends a field line
    kEndLf,             // the LF after the CR of the empty line
  };

  void endChunkLine();
  // Takes trailer bytes from `bytes` at `*at` on, one step of the trailer's
  // rules at a time, counting them against the limit; `*at` follows.
  Result consumeTrailer(std::string_view bytes, size_t* at);
  // One step: at least one byte, at most the rest of a name or a value.
  Result trailerStep(std::string_view bytes, size_t* at);

  size_t maxTrailerBytes_;
  State state_ = State::kSizeStart;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  bool inExtension_ = false;
  std::uint64_t remaining_ = 0;
  size_t trailerBytes_ = 0;
  bool sawField_ = false;  // a trailer field came before: a continuation may follow
};

}  // namespace naj
