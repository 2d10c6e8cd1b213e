#pragma once

#include <string_view>

namespace naj {

// The standard reason phrase of a status code ("OK", "Not Found"), or the
// empty text for a code that has none.
std::string_view statusText(int status);

}  // namespace naj
