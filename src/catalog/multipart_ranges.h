#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/byte_ranges.h"
#include "http/answer_writer.h"

namespace naj {

// "bytes FIRST-LAST/SIZE", the Content-Range of one range.
std::string contentRangeValue(const ByteRange& range, std::uint64_t fileSize);
// The same, appended to `out`.
void appendContentRange(std::string* out, const ByteRange& range, std::uint64_t fileSize);

// 60 lowercase hexadecimal digits made from 30 bytes of getrandom(2).
// Throws std::system_error when the system gives no random bytes (a fault).
std::string randomBoundary();

// The multipart/byteranges body of several ranges of one file. Each part is
// the delimiter line, "Content-Range" and "Content-Type" part headers, an
// empty line and the range's bytes; the closing delimiter follows the last.
// The length is known before anything is sent. The body is never assembled
// in memory: large parts go out by sendfile, and the framing and small parts
// in batches of a bounded size.
class MultipartRanges {
 public:
  // REQUIRES: `ranges` holds at least one range, each within the file;
  // `partType` outlives the object.
  MultipartRanges(std::vector<ByteRange> ranges, std::uint64_t fileSize, std::string_view partType,
                  std::string boundary = randomBoundary());

  // "multipart/byteranges; boundary=" and the boundary.
  std::string contentType() const;
  // The exact number of body bytes send() produces.
  std::uint64_t length() const { return length_; }

  // Writes the body as the bulk transfer of a file answer, which the request
  // log does not count: the framing, and the parts of up to 16 KiB copied
  // from `fd` with pread, gathered into batches of about 64 KiB for
  // writer.writeBulk; larger parts by writer.sendFile from `fd`. The number
  // of calls follows the bytes sent, not the number of parts. Stops at the
  // first short transfer (the client has gone, or the file could not be read
  // or has shrunk); returns whether the body went out whole.
  Task<bool> send(AnswerWriter& writer, int fd) const;

 private:
  // Appends to `out` the text that comes before part `index`'s bytes.
  void appendPartHeader(size_t index, std::string* out) const;
  std::string closingDelimiter() const;

  std::vector<ByteRange> ranges_;
  std::uint64_t fileSize_;
  std::string_view partType_;
  std::string boundary_;
  std::uint64_t length_ = 0;
};

}  // namespace naj
