#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "answer.h"

namespace e2e {

struct CurlResult {
  int exitCode = -1;
  Answer answer;  // the last answer's status line and headers, and the body
  std::string errors;
};
// Runs curl against http://127.0.0.1:50502 + target with the extra arguments
// (for example {"-r", "0-99"} or {"-H", "If-Modified-Since: ..."}).
CurlResult curl(std::string_view target, const std::vector<std::string>& arguments = {});

}  // namespace e2e
