#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace naj {

// Reads everything from `fd`, from its current position to the end, into
// `*contents`; a read interrupted by a signal is repeated. A regular file's
// size sizes the buffer once; anything else grows it as it comes. Fails with
// "read <shownPath>: <system error text>" (`shownPath` is the path as error
// texts give it); `*contents` is then unspecified.
Error readWholeFile(int fd, std::string_view shownPath, std::string* contents);

}  // namespace naj
