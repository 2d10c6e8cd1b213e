#include "catalog/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_descriptor.h"
#include "base/file_extension.h"
#include "catalog/byte_ranges.h"
#include "catalog/content_types.h"
#include "catalog/multipart_ranges.h"
#include "catalog/preconditions.h"
#include "http/http_date.h"
#include "http/sniff.h"
#include "http/url.h"
#include "pipeline/plain_error.h"

namespace naj {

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
void redirectTo(AnswerWriter& writer, const Request& request, std::string location) {
  if (!request.url.rawQuery.empty()) location.append("?").append(request.url.rawQuery);
  writer.header().set("Location", location);
  writer.setStatus(301);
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

void answerFileError(AnswerWriter& writer, int errorNumber) {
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

// Classifies the first bytes of the file into `*type`; false when they could
// not be read. pread leaves the file position alone, so the content is later
// sent from offset 0 without repositioning.
bool sniffFileType(int fd, std::uint64_t size, std::string_view* type) {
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
  *type = detectContentType(std::string_view(head, got));
  return true;
}

void answerNotModified(AnswerWriter& writer) {
  Headers& headers = writer.header();
  headers.remove("Content-Type");
  headers.remove("Content-Length");
  writer.setStatus(304);
}

// The steps of the answer, in order. A step that can end the answer is named
// answered...: it returns true when it has written the answer, and the next
// step runs only when it returned false.

// A request path that is never served from a file: one with a ".." segment
// is refused, one that ends in "/index.html" is sent to its directory.
bool answeredUnsafePath(AnswerWriter& writer, const Request& request) {
  const std::string_view requestPath = request.url.path;
  if (hasDotDotSegment(requestPath)) {
    plainError(writer, "invalid URL path", 400);
    return true;
  }
  if (requestPath.ends_with("/index.html")) {
    redirectTo(writer, request, "./");
    return true;
  }
  return false;
}

// The file to serve: open, a regular file, with its size and time.
struct RegularFile {
  FileDescriptor file;
  std::uint64_t size = 0;
  ModificationTime modified;
};

// Opens `path` as a regular file into `*opened`, or answers instead. Opened
// without blocking and judged by its own descriptor: a FIFO would block the
// thread in open or read, a device would never end. A directory gets the
// redirect to its "/" form, anything else that is not a regular file counts
// as missing.
bool answeredInsteadOfOpening(AnswerWriter& writer, const Request& request, const std::string& path,
                              RegularFile* opened) {
  // A NUL would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    answerFileError(writer, EINVAL);
    return true;
  }
  opened->file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!opened->file.isOpen()) {
    answerFileError(writer, errno);
    return true;
  }
  struct stat status {};
  if (::fstat(opened->file.get(), &status) != 0) {
    answerFileError(writer, errno);
    return true;
  }
  if (S_ISDIR(status.st_mode)) {
    redirectTo(writer, request, directoryLocation(request.url.path));
    return true;
  }
  if (!S_ISREG(status.st_mode)) {
    answerFileError(writer, ENOENT);
    return true;
  }
  opened->size = static_cast<std::uint64_t>(status.st_size);
  opened->modified = ModificationTime{status.st_mtim.tv_sec,
                                      status.st_mtim.tv_sec != 0 || status.st_mtim.tv_nsec != 0};
  return false;
}

void setLastModified(AnswerWriter& writer, const ModificationTime& modified) {
  if (modified.usable) writer.header().set("Last-Modified", formatHttpDate(modified.seconds));
}

// 412 or 304 when the conditional headers call for it.
bool answeredPreconditions(AnswerWriter& writer, const Request& request,
                           const ModificationTime& modified) {
  switch (evaluatePreconditions(request.headers, modified)) {
    case PreconditionOutcome::kPreconditionFailed:
      writer.setStatus(412);
      return true;
    case PreconditionOutcome::kNotModified:
      answerNotModified(writer);
      return true;
    case PreconditionOutcome::kProceed:
      break;
  }
  return false;
}

// Sets the Content-Type by the file's extension, else by sniffing its first
// bytes, into `*type` too, or answers instead. The file opened fine, so a
// failed sniff read says nothing to the client: 500.
bool answeredInsteadOfContentType(AnswerWriter& writer, const RegularFile& opened,
                                  const std::string& path, std::string_view* type) {
  *type = contentTypeByExtension(fileExtension(path));
  if (type->empty() && !sniffFileType(opened.file.get(), opened.size, type)) {
    plainError(writer, "500 Internal Server Error", 500);
    return true;
  }
  writer.header().set("Content-Type", *type);
  return false;
}

// The ranges of `rangeRequest` to send into `*selection`, or the 416 answer
// when none can be.
bool answeredInsteadOfRanges(AnswerWriter& writer, std::string_view rangeRequest,
                             std::uint64_t size, RangeSelection* selection) {
  *selection = parseByteRanges(rangeRequest, size);
  switch (selection->outcome) {
    case RangeOutcome::kInvalid:
      plainError(writer, "invalid range", 416);
      return true;
    case RangeOutcome::kNoOverlap:
      writer.header().set("Content-Range", "bytes */" + std::to_string(size));
      plainError(writer, "invalid range: failed to overlap", 416);
      return true;
    case RangeOutcome::kWholeFile:
    case RangeOutcome::kRanges:
      break;
  }
  return false;
}

Task<> sendWholeFile(AnswerWriter& writer, bool isHead, const RegularFile& opened) {
  writer.header().set("Content-Length", std::to_string(opened.size));
  writer.setStatus(200);
  if (!isHead && opened.size > 0) co_await writer.sendFile(opened.file.get(), 0, opened.size);
}

Task<> sendSingleRange(AnswerWriter& writer, bool isHead, const RegularFile& opened,
                       const ByteRange& range) {
  Headers& headers = writer.header();
  headers.set("Content-Range", contentRangeValue(range, opened.size));
  headers.set("Content-Length", std::to_string(range.length));
  writer.setStatus(206);
  if (!isHead) co_await writer.sendFile(opened.file.get(), range.first, range.length);
}

Task<> sendMultipartRanges(AnswerWriter& writer, bool isHead, const RegularFile& opened,
                           std::vector<ByteRange> ranges, std::string_view partType) {
  const MultipartRanges body(std::move(ranges), opened.size, partType);
  Headers& headers = writer.header();
  headers.set("Content-Type", body.contentType());
  headers.set("Content-Length", std::to_string(body.length()));
  writer.setStatus(206);
  if (!isHead) co_await body.send(writer, opened.file.get());
}

}  // namespace

Task<> serveFile(AnswerWriter& writer, const Request& request, const std::string& path) {
  if (answeredUnsafePath(writer, request)) co_return;
  RegularFile opened;
  if (answeredInsteadOfOpening(writer, request, path, &opened)) co_return;
  setLastModified(writer, opened.modified);
  if (answeredPreconditions(writer, request, opened.modified)) co_return;
  const std::string_view rangeRequest = effectiveRange(request.headers, opened.modified);
  std::string_view contentType;
  if (answeredInsteadOfContentType(writer, opened, path, &contentType)) co_return;
  RangeSelection selection;
  if (answeredInsteadOfRanges(writer, rangeRequest, opened.size, &selection)) co_return;

  const bool isHead = request.method == "HEAD";
  writer.header().set("Accept-Ranges", "bytes");
  if (selection.outcome == RangeOutcome::kWholeFile) {
    co_await sendWholeFile(writer, isHead, opened);
  } else if (selection.ranges.size() == 1) {
    co_await sendSingleRange(writer, isHead, opened, selection.ranges.front());
  } else {
    co_await sendMultipartRanges(writer, isHead, opened, std::move(selection.ranges), contentType);
  }
}

}  // namespace naj
