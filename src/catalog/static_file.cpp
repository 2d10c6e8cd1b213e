#include "catalog/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file_descriptor.h"
#include "catalog/byte_ranges.h"
#include "catalog/content_types.h"
#include "catalog/multipart_ranges.h"
#include "catalog/preconditions.h"
#include "http/http_date.h"
#include "http/sniff.h"
#include "http/url.h"
#include "pipeline/plain_error.h"

namespace {

// Whether a piece between "/" or "\" characters is exactly "..".
bool hasDotDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find_first_of("/\\", start);
    const size_t stop = end == std::string_view::npos ? path.size() : end;
    if (path.substr(start, stop - start) == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// 301 to a location relative to the request, carrying the request's query.
void redirectTo(ResponseWriter& writer, const Request& request, std::string location) {
  if (!request.url.rawQuery.empty()) location.append("?").append(request.url.rawQuery);
  writer.header().set("Location", location);
  writer.writeHeader(301);
}

// The directory redirect's target: the request path's last segment and "/",
// percent-encoded so that the decoded bytes survive as one relative segment.
std::string directoryLocation(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  if (segment.empty()) return "./";
  std::string location = escapePath(std::string(segment)) + "/";
  // A ":" in the first segment would make the reference read as a scheme.
  if (segment.find(':') != std::string_view::npos) location.insert(0, "./");
  return location;
}

void answerFileError(ResponseWriter& writer, int errorNumber) {
  switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
      plainError(writer, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      plainError(writer, "403 Forbidden", 403);
      return;
    default:
      plainError(writer, "500 Internal Server Error", 500);
  }
}

// The extension of the path's last element, from its last "."; empty when
// the name has none.
std::string_view fileExtension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Classifies the first bytes of the file. pread leaves the file position
// alone, so the content is later sent from offset 0 without repositioning.
bool sniffFileType(int fd, std::uint64_t size, std::string_view& type) {
  char head[kSniffLength];
  const size_t wanted = size < kSniffLength ? static_cast<size_t>(size) : kSniffLength;
  size_t got = 0;
  while (got < wanted) {
    const ssize_t count = ::pread(fd, head + got, wanted - got, static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(count);
  }
  type = detectContentType(std::string_view(head, got));
  return true;
}

void answerNotModified(ResponseWriter& writer) {
  Headers& headers = writer.header();
  headers.remove("Content-Type");
  headers.remove("Content-Length");
  writer.writeHeader(304);
}

}  // namespace

void serveFile(ResponseWriter& writer, const Request& request, const std::string& path) {
  const std::string& requestPath = request.url.path;
  if (hasDotDotSegment(requestPath)) {
    plainError(writer, "invalid URL path", 400);
    return;
  }
  constexpr std::string_view kIndexPage = "/index.html";
  if (requestPath.size() >= kIndexPage.size() &&
      std::string_view(requestPath).substr(requestPath.size() - kIndexPage.size()) == kIndexPage) {
    redirectTo(writer, request, "./");
    return;
  }

  // A NUL would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    answerFileError(writer, EINVAL);
    return;
  }
  // Opened without blocking and judged by its own descriptor: a FIFO would
  // block the thread in open or read, a device would never end. Only a
  // regular file is served; anything else but a directory is missing.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.isOpen()) {
    answerFileError(writer, errno);
    return;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    answerFileError(writer, errno);
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    redirectTo(writer, request, directoryLocation(requestPath));
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    answerFileError(writer, ENOENT);
    return;
  }

  const ModificationTime modified{status.st_mtim.tv_sec,
                                  status.st_mtim.tv_sec != 0 || status.st_mtim.tv_nsec != 0};
  Headers& headers = writer.header();
  if (modified.usable) headers.set("Last-Modified", formatHttpDate(modified.seconds));

  switch (evaluatePreconditions(request.headers, modified)) {
    case PreconditionOutcome::kPreconditionFailed:
      writer.writeHeader(412);
      return;
    case PreconditionOutcome::kNotModified:
      answerNotModified(writer);
      return;
    case PreconditionOutcome::kProceed:
      break;
  }
  const std::string_view rangeRequest = effectiveRange(request.headers, modified);

  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  std::string_view contentType = contentTypeByExtension(fileExtension(path));
  if (contentType.empty() && !sniffFileType(file.get(), size, contentType)) {
    // The file opened fine, so its read error says nothing to the client.
    plainError(writer, "500 Internal Server Error", 500);
    return;
  }
  headers.set("Content-Type", contentType);

  RangeSelection selection = parseByteRanges(rangeRequest, size);
  switch (selection.outcome) {
    case RangeOutcome::kInvalid:
      plainError(writer, "invalid range", 416);
      return;
    case RangeOutcome::kNoOverlap:
      headers.set("Content-Range", "bytes */" + std::to_string(size));
      plainError(writer, "invalid range: failed to overlap", 416);
      return;
    case RangeOutcome::kWholeFile:
    case RangeOutcome::kRanges:
      break;
  }

  const bool isHead = request.method == "HEAD";
  headers.set("Accept-Ranges", "bytes");
  if (selection.outcome == RangeOutcome::kWholeFile) {
    headers.set("Content-Length", std::to_string(size));
    writer.writeHeader(200);
    if (!isHead && size > 0) writer.sendFile(file.get(), 0, size);
    return;
  }
  if (selection.ranges.size() == 1) {
    const ByteRange& range = selection.ranges.front();
    headers.set("Content-Range", contentRangeValue(range, size));
    headers.set("Content-Length", std::to_string(range.length));
    writer.writeHeader(206);
    if (!isHead) writer.sendFile(file.get(), range.first, range.length);
    return;
  }

  const MultipartRanges body(std::move(selection.ranges), size, contentType);
  headers.set("Content-Type", body.contentType());
  headers.set("Content-Length", std::to_string(body.length()));
  writer.writeHeader(206);
  if (!isHead) body.send(writer, file.get());
}
