#pragma once

#include "http/handler.h"

namespace naj {

// Fault recovery: a fault (exception) unwinding out of `next` is written to
// standard error as two lines (the fault's text escaped by the log's rule,
// base/log_escape.h) and answered with status 500 where the status is still
// open; the connection stays usable.
Handler applicationRecovery(Handler next);

}  // namespace naj
