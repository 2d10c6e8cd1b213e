#pragma once

#include <string>

#include "http/answer_writer.h"
#include "http/request.h"

namespace naj {

// The static file answer: writes the whole answer to a GET or HEAD request
// from the file at `path` (redirects, error answers, content type,
// Last-Modified, preconditions, byte ranges, the content by sendfile).
Task<> serveFile(AnswerWriter& writer, const Request& request, const std::string& path);

}  // namespace naj
