#include "catalog/multipart_ranges.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace {

constexpr size_t kBoundaryBytes = 30;

}  // namespace

std::string contentRangeValue(const ByteRange& range, std::uint64_t fileSize) {
  std::string value = "bytes ";
  value.append(std::to_string(range.first)).append("-").append(std::to_string(range.last()));
  value.append("/").append(std::to_string(fileSize));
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * kBoundaryBytes);
  for (unsigned char byte : bytes) {
    boundary.push_back(kHex[byte >> 4]);
    boundary.push_back(kHex[byte & 0x0F]);
  }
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
    partHeader(i, header);
    length_ += header.size() + ranges_[i].length;
  }
  length_ += closingDelimiter().size();
}

std::string MultipartRanges::contentType() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

void MultipartRanges::partHeader(size_t index, std::string& out) const {
  out.clear();
  if (index > 0) out.append("\r\n");
  out.append("--").append(boundary_).append("\r\n");
  out.append("Content-Range: ").append(contentRangeValue(ranges_[index], fileSize_)).append("\r\n");
  out.append("Content-Type: ").append(partType_).append("\r\n");
  out.append("\r\n");
}

std::string MultipartRanges::closingDelimiter() const { return "\r\n--" + boundary_ + "--\r\n"; }

bool MultipartRanges::send(ResponseWriter& writer, int fd) const {
  std::string header;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    partHeader(i, header);
    if (writer.write(header) != header.size()) return false;
    const ByteRange& range = ranges_[i];
    if (writer.sendFile(fd, range.first, range.length) != range.length) return false;
  }
  const std::string closing = closingDelimiter();
  return writer.write(closing) == closing.size();
}
