/*
 * Handlers that set a status code and ignore the request.
 */
#include "pipeline/status_handlers.h"

namespace naj {

void notFound(AnswerWriter& writer, Request&) { writer.setStatus(404); }

void notAllowed(AnswerWriter& writer, Request&) { writer.setStatus(405); }

}  // namespace naj
