#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/response_writer.h"

// An answer writer that keeps the answer in memory: the status, the headers
// as they were when the status was fixed, and the body, file transfers
// included (read with pread).
class RecordingWriter : public naj::ResponseWriter {
 public:
  naj::Headers& header() override { return headers_; }

  void writeHeader(int code) override {
    if (status != 0) return;
    status = code;
    sentHeaders = headers_;
  }

  size_t write(std::string_view bytes) override {
    writeHeader(200);
    body.append(bytes);
    return bytes.size();
  }

  void flush() override {}

  std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    writeHeader(200);
    char buffer[4096];
    std::uint64_t sent = 0;
    while (sent < length) {
      std::uint64_t want = length - sent < sizeof buffer ? length - sent : sizeof buffer;
      ssize_t count = ::pread(fd, buffer, want, static_cast<off_t>(offset + sent));
      if (count <= 0) break;
      body.append(buffer, static_cast<size_t>(count));
      sent += static_cast<std::uint64_t>(count);
    }
    return sent;
  }

  int status = 0;  // 0 while the status is not fixed
  naj::Headers sentHeaders;
  std::string body;

 private:
  naj::Headers headers_;
};
