#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.h"

// An in-memory answer writer with the connection writer's rules: the status
// (and with it the headers) is fixed by the first writeHeader() or by the
// first body byte (200 then); later status calls are only recorded.
class RecordingWriter final : public naj::ResponseWriter {
 public:
  struct FileTransfer {
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
  };

  // Settings of the simulated connection.
  bool headRequest = false;                                 // accept and discard body bytes
  size_t acceptLimit = std::numeric_limits<size_t>::max();  // bytes accepted in all before failing
  std::uint64_t sendFileResult = 0;

  // What the handler did.
  int status = 0;  // the fixed status; 0 while still open
  std::vector<int> statusCalls;
  naj::Headers sentHeaders;  // the headers as they were when the status was fixed
  std::string body;
  int flushes = 0;
  std::vector<FileTransfer> fileTransfers;

  naj::Headers& header() override { return headers_; }

  void writeHeader(int code) override {
    statusCalls.push_back(code);
    fix(code);
  }

  size_t write(std::string_view bytes) override {
    fix(200);
    size_t accepted = std::min(bytes.size(), acceptLimit - accepted_);
    accepted_ += accepted;
    if (!headRequest) body.append(bytes.substr(0, accepted));
    return accepted;
  }

  void flush() override { ++flushes; }

  std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    fix(200);
    fileTransfers.push_back({fd, offset, length});
    return sendFileResult;
  }

 private:
  void fix(int code) {
    if (status != 0) return;
    status = code;
    sentHeaders = headers_;
  }

  naj::Headers headers_;
  size_t accepted_ = 0;
};
