#pragma once

// Test helpers for the static file answer: file times and the request a
// route hands over. The answer is recorded by support/recording_writer.h,
// the files live in a support/temp_dir.h directory.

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
#include "support/recording_writer.h"
#include "support/temp_dir.h"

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
