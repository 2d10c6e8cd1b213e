#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/file_descriptor.h"

namespace naj {

Error readWholeFile(int fd, std::string_view shownPath, std::string* contents) {
  std::size_t capacity = 4096;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    // One byte beyond the expected size lets the end of the file show without
    // growing the buffer.
    capacity = static_cast<std::size_t>(status.st_size) + 1;
  }
  contents->resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == contents->size()) contents->resize(contents->size() * 2);
    const ssize_t count = ::read(fd, contents->data() + used, contents->size() - used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return pathError("read", shownPath, errno);
    }
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
  }
  contents->resize(used);
  return Error();
}

namespace {

Error notARegularFile(std::string_view shownPath) {
  std::string message = "read ";
  message.append(shownPath).append(": not a regular file");
  return Error(std::move(message));
}

}  // namespace

Error readRegularFile(const std::string& path, std::string_view shownPath, std::string* contents) {
  struct stat metadata {};
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.isOpen()) {
    const int openError = errno;
    // A socket cannot be opened at all, nor a device without its driver:
    // they are no regular file either.
    if (openError == ENXIO && ::stat(path.c_str(), &metadata) == 0 && !S_ISREG(metadata.st_mode) &&
        !S_ISDIR(metadata.st_mode)) {
      return notARegularFile(shownPath);
    }
    return pathError("open", shownPath, openError);
  }
  if (::fstat(file.get(), &metadata) != 0) return pathError("stat", shownPath, errno);
  if (S_ISDIR(metadata.st_mode)) return pathError("read", shownPath, EISDIR);
  if (!S_ISREG(metadata.st_mode)) return notARegularFile(shownPath);
  return readWholeFile(file.get(), shownPath, contents);
}

}  // namespace naj
