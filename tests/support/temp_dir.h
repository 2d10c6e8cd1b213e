#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

// Writes `content` to `path` in one write(2), creating or truncating the file.
inline void writeFile(const std::string& path, std::string_view content,
                      int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + " failed");
  ssize_t written = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("write " + path + " failed");
  }
}

// A fresh directory below the system's temporary directory ($TMPDIR, else
// /tmp), removed with everything in it at the end of the test, also when the
// test took the directory's permissions away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "naj-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` inside the directory; returns the file's path.
  std::string write(const std::string& name, std::string_view content) const {
    std::string file = path(name);
    writeFile(file, content);
    return file;
  }

 private:
  std::string path_;
};
