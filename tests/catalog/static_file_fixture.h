#pragma once

// Test helpers for the static file answer: a writer that records the answer
// as a client would see it, and a temporary directory with real files.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"

// Records what reaches the client: the status, the headers as they were when
// the status was fixed (later changes are not sent), and the body. Like the
// connection's writer, it fixes status 200 on the first body byte and drops
// body bytes for HEAD; its sendFile reads the file range with pread.
class RecordingWriter : public naj::ResponseWriter {
 public:
  explicit RecordingWriter(bool headRequest = false) : headRequest_(headRequest) {}

  naj::Headers& header() override { return headers_; }

  void writeHeader(int code) override {
    if (status != 0) {
      ++superfluousStatusCalls;
      return;
    }
    status = code;
    sentHeaders = headers_;
  }

  size_t write(std::string_view bytes) override {
    fixStatus();
    ++bodyCalls;
    if (!headRequest_) body.append(bytes);
    return bytes.size();
  }

  void flush() override {}

  std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    fixStatus();
    ++bodyCalls;
    ++fileCalls;
    if (headRequest_) return length;
    std::string buffer(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
      const ssize_t count =
          ::pread(fd, buffer.data() + got, length - got, static_cast<off_t>(offset + got));
      if (count <= 0) break;
      got += static_cast<std::uint64_t>(count);
    }
    body.append(buffer, 0, got);
    return got;
  }

  int status = 0;
  naj::Headers sentHeaders;
  std::string body;
  int bodyCalls = 0;  // writes, bulk writes and file transfers
  int fileCalls = 0;  // file transfers alone
  int superfluousStatusCalls = 0;

 private:
  // The first body byte fixes status 200 unless a status was set.
  void fixStatus() {
    if (status == 0) writeHeader(200);
  }

  bool headRequest_;
  naj::Headers headers_;
};

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "static-file-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) const {
    const std::string full = path(name);
    std::ofstream out(full, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + full);
    return full;
  }

 private:
  std::filesystem::path path_;
};

// Sets a file's modification time to whole seconds since the epoch.
inline void setModificationTime(const std::string& path, std::time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed for " + path);
  }
}

inline naj::Request makeRequest(const std::string& method, const std::string& path,
                                const std::string& rawQuery = "") {
  naj::Request request;
  request.method = method;
  request.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  request.url.path = path;
  request.url.rawQuery = rawQuery;
  return request;
}
