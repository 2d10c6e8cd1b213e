#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace naj {

// IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t unixSeconds);

// Parses the three HTTP-date forms (IMF-fixdate, the obsolete RFC 850 form
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994");
// nothing for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace naj
