#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// One answer as read from the socket.
struct Answer {
  std::string raw;  // the exact bytes of this answer
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;  // de-chunked when the answer was chunked
  bool chunked = false;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};
void PrintTo(const Answer& answer, std::ostream* os);

// Parses one answer from the front of `bytes`. `head`: the answer is to a
// HEAD request (no body whatever the headers say). `closed`: the peer has
// closed, so a body without length runs to the end of `bytes`. Returns the
// number of bytes the answer takes, or 0 when `bytes` do not yet hold it all.
size_t parseAnswer(std::string_view bytes, bool head, bool closed, Answer* answer);

// Parses a status line and header block (without the empty line that ends
// it) into `answer`; false when it is not one.
bool parseAnswerHead(std::string_view head, Answer* answer);

}  // namespace e2e
