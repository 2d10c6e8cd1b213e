#include "base/error.h"

#include <cctype>
#include <cstring>

namespace naj {

// The flag and the kind share the padding before the text.
static_assert(sizeof(Error) == sizeof(std::string) + alignof(std::string));

std::string systemErrorText(int errorNumber) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  std::string text = strerror_r(errorNumber, buffer, sizeof buffer);
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error pathError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string message;
  message.append(operation).append(" ").append(path).append(": ");
  message += systemErrorText(errorNumber);
  return Error(std::move(message));
}

}  // namespace naj
