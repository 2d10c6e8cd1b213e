#pragma once

#include <string_view>

#include "http/url.h"

namespace naj {

// Fills `*url` from a request target as it stood on the request line:
//   origin form     "/a%20b?x=1"            path, rawQuery, forceQuery
//   absolute form   "http://user@host/a?q"  also scheme (lower-cased), user, host
//   asterisk form   "*"                     path "*"
//   authority form  "host:port"             host only; taken as such for CONNECT alone
// Returns false for a target that is none of these: empty, control bytes or
// spaces, a malformed percent-escape in the path or user name, a malformed
// authority, or an absolute URI without a hierarchical part ("a:b"). `*url`
// is left partly filled then and must not be used.
bool parseRequestTarget(std::string_view method, std::string_view target, Url* url);

}  // namespace naj
