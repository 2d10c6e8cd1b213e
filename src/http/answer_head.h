#pragma once

#include <string>
#include <string_view>

#include "http/answer_framing.h"
#include "http/headers.h"

namespace naj {

// Appends the head of an answer to `out`: the status line (always
// "HTTP/1.1", with the standard reason phrase or "status code N"), the
// handler's `fields` in their order (those whose name is not a token are
// left out, and a line break in a value becomes a space, so that no value
// can end the head or start a field of its own), then what the server adds:
// `sniffedType` as Content-Type when not empty, the Connection field and the
// chunked coding that `framing` asks for, `date` as Date when `fields` hold
// none, and the length of `framing` when the server adds it; and the empty
// line. `fields` are written as they are: the fields that `framing` drops
// must be gone from them already. Pure.
void writeAnswerHead(int status, const Headers& fields, const AnswerFraming& framing,
                     std::string_view sniffedType, std::string_view date, std::string* out);

}  // namespace naj
