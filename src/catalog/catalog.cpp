#include "catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "base/process_log.h"
#include "catalog/branded_driver.h"

namespace {

// A catalog file is named with the extension ".xml": the name from its last
// "." on, compared byte for byte, so ".xml" itself counts and "A.XML" does not.
bool isCatalogFileName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".xml";
}

struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// The names of the directory's entries, "." and ".." left out. Each entry's
// metadata is read without following links: an entry that vanished since
// the listing is left out, any other failure fails the listing.
Error listDirectory(const std::string& directory, std::vector<std::string>* names) {
  std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(directory.c_str()));
  if (!stream) return pathError("open", directory, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return pathError("readdir", directory, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
  int directoryFd = ::dirfd(stream.get());
  std::vector<std::string> present;
  present.reserve(names->size());
  for (std::string& name : *names) {
    struct stat metadata {};
    if (::fstatat(directoryFd, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return pathError("lstat", directory + "/" + name, errno);
    }
    present.push_back(std::move(name));
  }
  *names = std::move(present);
  return Error();
}

// Reads the whole file (following a symbolic link) into `contents`.
Error readWholeFile(const std::string& path, std::string* contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  FileCloser closer(fd);
  struct stat metadata {};
  std::size_t expected = 0;
  if (::fstat(fd, &metadata) == 0 && S_ISREG(metadata.st_mode))
    expected = static_cast<std::size_t>(metadata.st_size);
  // One byte beyond the expected size lets the end of the file show without
  // growing the buffer.
  contents->resize(expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == contents->size()) contents->resize(contents->size() * 2);
    ssize_t count = ::read(fd, contents->data() + used, contents->size() - used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
  }
  contents->resize(used);
  return Error();
}

}  // namespace

Error parseCatalogFile(const std::string& catalogDir, const std::string& entryName,
                       DriverSet& set) {
  std::string path = catalogDir + "/" + entryName;
  std::string contents;
  if (Error error = readWholeFile(path, &contents)) return error;
  BrandedDriver driver;
  Error result = decodeBrandedDriver(contents, &driver);
  if (!result && !driver.Filename.empty()) {
    logLine("Adding driver " + driver.DisplayName + ", version " + driver.Version + ", file " +
            driver.Filename);
    set.insert(std::move(driver.Filename));
  }
  return result;
}

Error loadDriverCatalog(const std::string& catalogDir, Published<DriverSet>& driverMap) {
  logLine("Loading drivers from " + catalogDir);
  std::vector<std::string> names;
  if (Error error = listDirectory(catalogDir, &names)) return error;
  std::sort(names.begin(), names.end());

  auto drivers = std::make_shared<DriverSet>();
  drivers->reserve(names.size());
  for (const std::string& name : names) {
    if (!isCatalogFileName(name)) continue;
    if (Error error = parseCatalogFile(catalogDir, name, *drivers)) {
      logLine("Error processing driver catalog file " + name + ": " + error.message());
    }
  }
  std::size_t count = drivers->size();
  driverMap.publish(std::move(drivers));
  logLine("Read " + std::to_string(count) + " drivers");
  return Error();
}
