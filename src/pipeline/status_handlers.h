#pragma once

#include "http/request.h"
#include "http/response_writer.h"

namespace naj {

// Set the status alone: 404 and 405.
void notFound(ResponseWriter& writer, Request& request);
void notAllowed(ResponseWriter& writer, Request& request);

}  // namespace naj
