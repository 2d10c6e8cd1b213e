#include "base/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

}  // namespace naj
