#pragma once

#include <string_view>

namespace naj {

// Whether the text is a non-empty token: the characters that header names and
// methods are made of (letters, digits and "!#$%&'*+-.^_`|~").
bool isToken(std::string_view text);

// Whether the text may be (part of) a field value, of a header or a trailer
// field: any byte but the control characters; HTAB is allowed.
bool isFieldValue(std::string_view value);

// HTTP's optional white space around field values and list members: spaces
// and tabs (trim them with base/trim.h).
inline constexpr std::string_view kOptionalWhitespace = " \t";

// Whether a comma-separated header value holds `token`, compared without
// regard to ASCII case ("Keep-Alive, Upgrade" holds "keep-alive").
bool headerHasToken(std::string_view value, std::string_view token);

}  // namespace naj
