#include "config/properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/property_expansion.h"

const std::string* PropertyTable::lookup(std::string_view key) const {
  auto found = expanded_.find(key);
  return found == expanded_.end() ? nullptr : &found->second;
}

Error parseProperties(std::string_view bytes, PropertyTable* out) {
  StoredProperties stored;
  if (Error error = parsePropertyStatements(bytes, &stored)) return error;
  StringMap expanded;
  if (Error error = expandProperties(stored, &expanded)) return error;
  out->expanded_ = std::move(expanded);
  return Error();
}

namespace {

// Reads everything from `fd` into `*bytes`; the result is errno or 0.
int readWhole(int fd, std::string* bytes) {
  struct stat status;
  size_t capacity = 4096;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    capacity = static_cast<size_t>(status.st_size) + 1;
  }
  size_t used = 0;
  bytes->resize(capacity);
  for (;;) {
    if (used == bytes->size()) bytes->resize(bytes->size() * 2);
    ssize_t count = ::read(fd, bytes->data() + used, bytes->size() - used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) break;
    used += static_cast<size_t>(count);
  }
  bytes->resize(used);
  return 0;
}

}  // namespace

Error loadProperties(const std::string& path, std::shared_ptr<const PropertyTable>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string bytes;
  int readErrno = readWhole(fd, &bytes);
  ::close(fd);
  if (readErrno != 0) return pathError("read", path, readErrno);

  auto table = std::make_shared<PropertyTable>();
  if (Error error = parseProperties(bytes, table.get())) return error;
  *out = std::move(table);
  return Error();
}
