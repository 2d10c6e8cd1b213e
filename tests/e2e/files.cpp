/*
 * Creates, changes, reads and removes files for the tests, and builds the catalog and config texts
 * they put there. A failed write, removal or time change ends in harnessFault with the path,
 * whereas reading a missing file just gives an empty string.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "harness_fault.h"

namespace e2e {

std::string scratchDir() {
  const char* dir = std::getenv("NAJ_E2E_SCRATCH");
  return dir != nullptr ? dir : "/tmp";
}

std::string uniqueScratchPath(std::string_view stem) {
  // One counter serves all stems, so names do not repeat within the process: command.out-1 is
  // followed by command.err-2.
  static std::atomic<int> counter{0};
  return scratchDir() + "/" + std::string(stem) + "-" + std::to_string(++counter);
}

// "a\n\nb\n" gives "a", "" and "b": empty lines inside are kept, the final newline adds none, and
// an empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// open applies the umask and ignores the mode for an existing file, so fchmod sets it again
// afterwards.
void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) harnessFault("open " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    harnessFault("write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void appendFile(const std::string& path, std::string_view content) {
  // There is no O_CREAT, so appending to a file that does not exist is a fault.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) harnessFault("open " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    harnessFault("write " + path);
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void removeFile(const std::string& path) {
  std::error_code error;
  // Takes whole directory trees as well, and a path that does not exist is no error.
  std::filesystem::remove_all(path, error);
  if (error) {
    errno = error.value();
    harnessFault("remove " + path);
  }
}

void makeDirectory(const std::string& path, mode_t mode) {
  std::error_code error;
  // Missing parents are made too, but the mode is set on the last directory alone.
  std::filesystem::create_directories(path, error);
  if (error) {
    errno = error.value();
    harnessFault("mkdir " + path);
  }
  ::chmod(path.c_str(), mode);
}

void setModificationTime(const std::string& path, long long unixSeconds) {
  // Entry 0 is the access time and entry 1 the modification time; both get the same second. For a
  // symbolic link the link's own times change, not its target's.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    harnessFault("utimensat " + path);
  }
}

// An empty argument leaves its element out, which is how a test gets an entry without a filename.
// Values go in unescaped, so they must not contain XML special characters.
std::string catalogXml(std::string_view filename, std::string_view displayName,
                       std::string_view version) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<brandedDriver>\n";
  xml += "  <packageName>package</packageName>\n";
  if (!displayName.empty())
    xml += "  <displayName>" + std::string(displayName) + "</displayName>\n";
  if (!version.empty()) xml += "  <version>" + std::string(version) + "</version>\n";
  if (!filename.empty()) xml += "  <filename>" + std::string(filename) + "</filename>\n";
  xml += "  <order>1</order>\n</brandedDriver>\n";
  return xml;
}

std::string workingConfig() {
  return "# the test database\n"
         "PTBASE=naj\n"
         "PGHOST=127.0.0.1\n"
         "DBUSER=naj_scram\n"
         "DBPASS=scram-secret\n";
}

}  // namespace e2e
