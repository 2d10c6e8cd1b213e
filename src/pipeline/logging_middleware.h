#pragma once

#include "http/handler.h"

namespace naj {

// The request log: after `next` returns, writes one Common Log Format line
// for the request to standard output in one write.
Handler loggingMiddleware(Handler next);

}  // namespace naj
