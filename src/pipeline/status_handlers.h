#pragma once

#include "http/answer_writer.h"
#include "http/request.h"

namespace naj {

// Set the status alone: 404 and 405.
void notFound(AnswerWriter& writer, Request& request);
void notAllowed(AnswerWriter& writer, Request& request);

}  // namespace naj
