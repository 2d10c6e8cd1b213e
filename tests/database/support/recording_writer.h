#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.h"

// A ResponseWriter that keeps what a handler wrote, for tests.
class RecordingWriter : public naj::ResponseWriter {
 public:
  naj::Headers& header() override { return headers; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  size_t write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    ++writeCalls;
    return bytes.size();
  }
  void flush() override {}
  std::uint64_t sendFile(int, std::uint64_t, std::uint64_t) override { return 0; }

  naj::Headers headers;
  int status = 0;  // 0 until the handler fixed it
  std::string body;
  int writeCalls = 0;
};
