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

#include "base/file_extension.h"
#include "base/log_escape.h"
#include "base/process_log.h"
#include "base/whole_file.h"
#include "catalog/branded_driver.h"

namespace naj {

namespace {

struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// The names of the directory's entries, "." and ".." left out. Each entry's
// metadata is read without following links: an entry that vanished since
// the listing is left out, any other failure fails the listing.
Error listDirectory(const std::string& directory, std::vector<std::string>* names) {
  std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(directory.c_str()));
  if (!stream) return pathError("open", escapedForLog(directory), errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return pathError("readdir", escapedForLog(directory), errno);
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
      return pathError("lstat", escapedForLog(directory) + "/" + escapedForLog(name), errno);
    }
    present.push_back(std::move(name));
  }
  *names = std::move(present);
  return Error();
}

// Reads the catalog file `catalogDir` + "/" + `entryName` (a link is
// followed) and, when it names a file, logs "Adding driver <displayName>,
// version <version>, file <filename>" and adds the name to `*set`. Returns the
// failure to open ("open <path>: ..."), read ("read <path>: ...", also "read
// <path>: is a directory" and "read <path>: not a regular file" for a FIFO, a
// device or a socket, which are never read) or decode the file; success also
// when the file names no file. Never blocks on the entry.
Error parseCatalogFile(const std::string& catalogDir, const std::string& entryName,
                       DriverSet* set) {
  std::string contents;
  if (Error error =
          readRegularFile(catalogDir + "/" + entryName,
                          escapedForLog(catalogDir) + "/" + escapedForLog(entryName), &contents)) {
    return error;
  }
  BrandedDriver driver;
  Error result = decodeBrandedDriver(contents, &driver);
  if (!result && !driver.Filename.empty()) {
    // The texts come from the file: escaped, none can start a log line.
    logLine("Adding driver " + escapedForLog(driver.DisplayName) + ", version " +
            escapedForLog(driver.Version) + ", file " + escapedForLog(driver.Filename));
    set->insert(std::move(driver.Filename));
  }
  return result;
}

}  // namespace

bool isCatalogFileName(std::string_view entryName) { return fileExtension(entryName) == ".xml"; }

bool isCatalogFilePath(std::string_view catalogDir, std::string_view path) {
  if (!path.starts_with(catalogDir)) return false;
  const std::string_view entryName = path.substr(catalogDir.size());
  return entryName.find('/') == std::string_view::npos && isCatalogFileName(entryName);
}

Error loadDriverCatalog(const std::string& catalogDir, Published<DriverSet>& driverMap) {
  logLine("Loading drivers from " + escapedForLog(catalogDir));
  std::vector<std::string> names;
  if (Error error = listDirectory(catalogDir, &names)) return error;
  std::sort(names.begin(), names.end());

  auto drivers = std::make_shared<DriverSet>();
  drivers->reserve(names.size());
  for (const std::string& name : names) {
    if (!isCatalogFileName(name)) continue;
    if (Error error = parseCatalogFile(catalogDir, name, drivers.get())) {
      logLine("Error processing driver catalog file " + escapedForLog(name) + ": " +
              error.message());
    }
  }
  std::size_t count = drivers->size();
  driverMap.publish(std::move(drivers));
  logLine("Read " + std::to_string(count) + " drivers");
  return Error();
}

}  // namespace naj
