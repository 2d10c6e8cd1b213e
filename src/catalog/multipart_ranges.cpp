#include "catalog/multipart_ranges.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/decimal.h"
#include "base/hex.h"

namespace naj {

namespace {

constexpr size_t kBoundaryBytes = 30;

// A part up to this size is copied into the body rather than sent by
// sendfile: a request may ask for hundreds of thousands of tiny parts, and a
// system call or two for each would cost far more than their bytes.
constexpr std::uint64_t kCopiedPartLimit = 16 * 1024;
// Framing and copied parts are gathered up to about this size before they go
// out, so the number of writes follows the bytes sent.
constexpr size_t kBatchSize = 64 * 1024;
// A copy reads at least this much from a part's first byte, so that parts
// close to one another (or repeated) come from one read.
constexpr size_t kReadAhead = 4096;

// The last stretch of the file read for copied parts.
class FileWindow {
 public:
  FileWindow(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}

  // Appends the range's bytes to `out`; false when the file cannot be read
  // that far (it shrank, or a read failed).
  bool append(const ByteRange& range, std::string* out) {
    if (range.first < start_ || range.first + range.length > start_ + bytes_.size()) {
      if (!read(range)) return false;
    }
    out->append(bytes_, static_cast<size_t>(range.first - start_),
                static_cast<size_t>(range.length));
    return true;
  }

 private:
  bool read(const ByteRange& range) {
    const std::uint64_t available = fileSize_ > range.first ? fileSize_ - range.first : 0;
    const size_t wanted = static_cast<size_t>(
        std::max<std::uint64_t>(range.length, std::min<std::uint64_t>(kReadAhead, available)));
    bytes_.resize(wanted);
    size_t got = 0;
    while (got < wanted) {
      const ssize_t count =
          ::pread(fd_, bytes_.data() + got, wanted - got, static_cast<off_t>(range.first + got));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      got += static_cast<size_t>(count);
    }
    bytes_.resize(got);
    start_ = range.first;
    return got >= range.length;
  }

  int fd_;
  std::uint64_t fileSize_;
  std::uint64_t start_ = 0;
  std::string bytes_;  // the file's bytes from start_
};

// Sends what `batch` holds as bulk body bytes and empties it; false when the
// answer was abandoned.
Task<bool> sendBatch(AnswerWriter& writer, std::string& batch) {
  if (batch.empty()) co_return true;
  const bool sent = co_await writer.writeBulk(batch) == batch.size();
  batch.clear();
  co_return sent;
}

}  // namespace

void appendContentRange(std::string* out, const ByteRange& range, std::uint64_t fileSize) {
  // Formatted in place: a multipart body appends one per part, and tens of
  // thousands of parts must not cost as many allocations.
  out->append("bytes ");
  appendDecimal(out, range.first);
  out->append(1, '-');
  appendDecimal(out, range.last());
  out->append(1, '/');
  appendDecimal(out, fileSize);
}

std::string contentRangeValue(const ByteRange& range, std::uint64_t fileSize) {
  std::string value;
  appendContentRange(&value, range, fileSize);
  return value;
}

std::string randomBoundary() {
  unsigned char bytes[kBoundaryBytes];
  size_t got = 0;
  while (got < kBoundaryBytes) {
    const ssize_t count = ::getrandom(bytes + got, kBoundaryBytes - got, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(count);
  }
  std::string boundary;
  boundary.reserve(2 * kBoundaryBytes);
  for (unsigned char byte : bytes) appendHexByte(&boundary, byte, kLowerHexDigits);
  return boundary;
}

MultipartRanges::MultipartRanges(std::vector<ByteRange> ranges, std::uint64_t fileSize,
                                 std::string_view partType, std::string boundary)
    : ranges_(std::move(ranges)),
      fileSize_(fileSize),
      partType_(partType),
      boundary_(std::move(boundary)) {
  std::string header;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    header.clear();
    appendPartHeader(i, &header);
    length_ += header.size() + ranges_[i].length;
  }
  length_ += closingDelimiter().size();
}

std::string MultipartRanges::contentType() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

void MultipartRanges::appendPartHeader(size_t index, std::string* out) const {
  if (index > 0) out->append("\r\n");
  out->append("--").append(boundary_).append("\r\n");
  out->append("Content-Range: ");
  appendContentRange(out, ranges_[index], fileSize_);
  out->append("\r\n");
  out->append("Content-Type: ").append(partType_).append("\r\n");
  out->append("\r\n");
}

std::string MultipartRanges::closingDelimiter() const { return "\r\n--" + boundary_ + "--\r\n"; }

Task<bool> MultipartRanges::send(AnswerWriter& writer, int fd) const {
  FileWindow window(fd, fileSize_);
  std::string batch;
  batch.reserve(kBatchSize + kCopiedPartLimit + 256);
  for (size_t i = 0; i < ranges_.size(); ++i) {
    appendPartHeader(i, &batch);
    const ByteRange& range = ranges_[i];
    if (range.length <= kCopiedPartLimit) {
      if (!window.append(range, &batch)) co_return false;
    } else {
      if (!co_await sendBatch(writer, batch)) co_return false;
      if (co_await writer.sendFile(fd, range.first, range.length) != range.length) co_return false;
    }
    if (batch.size() >= kBatchSize && !co_await sendBatch(writer, batch)) co_return false;
  }
  batch.append(closingDelimiter());
  co_return co_await sendBatch(writer, batch);
}

}  // namespace naj
