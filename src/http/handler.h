#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace naj {

// A request handler: every answer goes through the writer.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace naj
