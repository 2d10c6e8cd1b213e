#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_writer.h"
#include "http/headers.h"
#include "runtime/task.h"

// An in-memory answer writer with the connection writer's rules: the status
// (and with it the headers) is fixed by the first setStatus() or by the
// first body byte (200 then); later status calls change nothing. It keeps
// what a client would see (the status, the headers as they were when the
// status was fixed, the body with file transfers read in by pread) and how
// the handler got there (every call).
class RecordingWriter : public naj::AnswerWriter {
 public:
  struct FileTransfer {
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
  };

  RecordingWriter() = default;
  explicit RecordingWriter(bool head) : headRequest(head) {}

  // Settings of the simulated connection.
  bool headRequest = false;  // body bytes are accepted and dropped, files not read
  size_t acceptLimit = std::numeric_limits<size_t>::max();  // bytes write() accepts in all
  // When set, file transfers are only recorded and report this many bytes
  // sent (the descriptor need not be open); otherwise the range is read.
  std::optional<std::uint64_t> sendFileResult;

  // What reached the client.
  int status = 0;            // the fixed status; 0 while still open
  naj::Headers headers;      // the headers as the handler left them
  naj::Headers sentHeaders;  // the headers as they were when the status was fixed
  std::string body;

  // How the handler wrote it.
  std::vector<int> statusCalls;    // every setStatus() code, in order
  int superfluousStatusCalls = 0;  // setStatus() calls after the status was fixed
  int writeCalls = 0;
  std::vector<FileTransfer> fileTransfers;
  int flushes = 0;

  // Writes and file transfers together.
  int bodyCalls() const { return writeCalls + static_cast<int>(fileTransfers.size()); }

  naj::Headers& header() override { return headers; }

  void setStatus(int code) override {
    statusCalls.push_back(code);
    if (status != 0) ++superfluousStatusCalls;
    fix(code);
  }

  size_t write(std::string_view bytes) override {
    fix(200);
    ++writeCalls;
    size_t accepted = std::min(bytes.size(), acceptLimit - accepted_);
    accepted_ += accepted;
    if (!headRequest) body.append(bytes.substr(0, accepted));
    return accepted;
  }

  void flush() override { ++flushes; }

  naj::Task<std::uint64_t> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    fix(200);
    fileTransfers.push_back({fd, offset, length});
    if (sendFileResult) co_return *sendFileResult;
    if (headRequest) co_return length;
    char buffer[4096];
    std::uint64_t sent = 0;
    while (sent < length) {
      const std::uint64_t want = std::min<std::uint64_t>(length - sent, sizeof buffer);
      const ssize_t count = ::pread(fd, buffer, want, static_cast<off_t>(offset + sent));
      if (count <= 0) break;
      body.append(buffer, static_cast<size_t>(count));
      sent += static_cast<std::uint64_t>(count);
    }
    co_return sent;
  }

 private:
  void fix(int code) {
    if (status != 0) return;
    status = code;
    sentHeaders = headers;
  }

  size_t accepted_ = 0;
};
