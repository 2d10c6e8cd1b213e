#include "pipeline/logging_middleware.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/standard_stream.h"
#include "pipeline/common_log.h"

namespace naj {

namespace {

// Stands between the inner layers and the connection's writer for one
// request, remembering the last status set and counting the body bytes that
// the real writer reports as written. File transfers (sendFile, writeBulk)
// are passed straight through and not counted.
class AnswerRecorder final : public AnswerWriter {
 public:
  explicit AnswerRecorder(AnswerWriter& real) : real_(real) {}

  Headers& header() override { return real_.header(); }

  void setStatus(int status) override {
    real_.setStatus(status);
    // Every call is stored, even one the real writer ignores: the log shows
    // the last status that the handler meant.
    status_ = status;
  }

  size_t write(std::string_view bytes) override {
    size_t written = real_.write(bytes);
    size_ += written;
    return written;
  }

  void flush() override { real_.flush(); }

  Task<std::uint64_t> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    return real_.sendFile(fd, offset, length);
  }

  Task<size_t> writeBulk(std::string_view bytes) override { return real_.writeBulk(bytes); }

  int status() const { return status_; }
  std::uint64_t size() const { return size_; }

 private:
  AnswerWriter& real_;
  int status_ = 200;
  std::uint64_t size_ = 0;
};

// One request through the layer: `next` is the handler it wraps.
Task<> logRequest(const Handler& next, AnswerWriter& writer, Request& request) {
  std::time_t startTime = std::time(nullptr);
  AnswerRecorder recorder(writer);
  // The handler may change the request; the line shows the target as parsed.
  std::string user = request.url.user;

  co_await next(recorder, request);

  RequestLogRecord record;
  record.request = &request;
  record.user = user;
  record.startTime = startTime;
  record.status = recorder.status();
  record.size = recorder.size();
  // One write, so that lines of concurrent requests never mix.
  writeStandardStream(STDOUT_FILENO, formatCommonLogLine(record));
}

}  // namespace

Handler loggingMiddleware(Handler next) {
  return [next = std::move(next)](AnswerWriter& writer, Request& request) {
    return logRequest(next, writer, request);
  };
}

}  // namespace naj
