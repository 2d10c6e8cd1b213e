#pragma once

#include <string>

#include "http/request.h"
#include "http/response_writer.h"

namespace naj {

// The static file answer: writes the whole answer to a GET or HEAD request
// from the file at `path` (redirects, error answers, content type,
// Last-Modified, preconditions, byte ranges, the content by sendfile).
Task<> serveFile(ResponseWriter& writer, const Request& request, const std::string& path);

}  // namespace naj
