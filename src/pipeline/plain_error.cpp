#include "pipeline/plain_error.h"

namespace naj {

void plainError(AnswerWriter& writer, std::string_view message, int status) {
  Headers& headers = writer.header();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  writer.setStatus(status);
  // Two writes into the connection's buffer rather than a joined copy.
  if (writer.write(message) == message.size()) writer.write("\n");
}

}  // namespace naj
