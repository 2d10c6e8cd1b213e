#pragma once

#include <string_view>

#include "http/answer_writer.h"

namespace naj {

// The plain error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" (both replacing earlier values), the
// status, and the message followed by "\n" as the body.
void plainError(AnswerWriter& writer, std::string_view message, int status);

}  // namespace naj
