#pragma once

#include <functional>

#include "http/handler.h"

namespace naj {

// Wraps a handler in another layer (the request log, the fault recovery).
using Middleware = std::function<Handler(Handler)>;

}  // namespace naj
