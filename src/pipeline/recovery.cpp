#include "pipeline/recovery.h"

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "base/log_escape.h"
#include "base/standard_stream.h"

namespace naj {

namespace {

constexpr int kInternalServerError = 500;

void reportFault(std::string_view text) {
  // Two writes without a time stamp, outside the process log. The fault's
  // text may come from anywhere: escaped, it stays on its one line.
  writeStandardStream(STDERR_FILENO, "Recovered from application error occurred\n");
  std::string line = escapedForLog(text);
  line += '\n';
  writeStandardStream(STDERR_FILENO, line);
}

// One request through the layer: `next` is the handler it wraps.
Task<> recoverFaults(const Handler& next, AnswerWriter& writer, Request& request) {
  try {
    co_await next(writer, request);
    co_return;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation must finish unwinding.
    throw;
  } catch (const std::exception& fault) {
    reportFault(fault.what());
  } catch (...) {
    reportFault("unknown fault");
  }
  // Takes effect only while the status is still open; otherwise the real
  // writer keeps the status already sent and warns about this call.
  writer.setStatus(kInternalServerError);
}

}  // namespace

Handler applicationRecovery(Handler next) {
  return [next = std::move(next)](AnswerWriter& writer, Request& request) {
    return recoverFaults(next, writer, request);
  };
}

}  // namespace naj
