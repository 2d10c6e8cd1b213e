#pragma once

#include <string_view>

#include "http/answer_writer.h"
#include "http/request.h"

namespace naj {

// The clean-path redirect: status 301 and a Location header, nothing else
// (no body, no Content-Type).
void writeCleanPathRedirect(AnswerWriter& writer, std::string_view location);

// The trailing-slash redirect to `target` (already percent-encoded in its
// path): Location with every byte >= 0x80 as "%xx" (lower-case hexadecimal),
// Content-Type "text/html; charset=utf-8" unless one is set, status 301, and
// for GET a short HTML body linking to the target; HEAD gets no body.
void writeTrailingSlashRedirect(AnswerWriter& writer, const Request& request,
                                std::string_view target);

}  // namespace naj
