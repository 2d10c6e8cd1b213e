#pragma once

#include "http/handler.h"

// The request log: after `next` returns, writes one Common Log Format line
// for the request to standard output in one write.
Handler loggingMiddleware(Handler next);

// Fault recovery: a fault (exception) unwinding out of `next` is written to
// standard error as two lines and answered with status 500 where the status
// is still open; the connection stays usable.
Handler applicationRecovery(Handler next);

// Set the status alone: 404 and 405.
void notFound(ResponseWriter& writer, Request& request);
void notAllowed(ResponseWriter& writer, Request& request);
