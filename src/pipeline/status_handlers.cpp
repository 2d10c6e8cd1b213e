/*
 * Answers with a bare status through writeHeader() and writes no body.
 */
#include "pipeline/status_handlers.h"

namespace naj {

void notFound(ResponseWriter& writer, Request&) { writer.writeHeader(404); }

void notAllowed(ResponseWriter& writer, Request&) { writer.writeHeader(405); }

}  // namespace naj
