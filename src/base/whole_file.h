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

// Reads the regular file at `path` (a link is followed) whole into
// `*contents`. The file is opened without blocking and judged by its own
// descriptor, so that nothing but a regular file is ever read: a FIFO would
// block the reader until some writer came, a device (a link to /dev/zero,
// say) would never end. Fails with "open <shownPath>: ...", "stat
// <shownPath>: ...", "read <shownPath>: is a directory" for a directory,
// "read <shownPath>: not a regular file" for any other kind (a socket or a
// device without its driver, which cannot be opened, included), or as
// readWholeFile does; `*contents` is then unspecified. `shownPath` is the
// path as error texts give it (escaped for the log where it comes from
// outside). Never blocks on the file itself.
Error readRegularFile(const std::string& path, std::string_view shownPath, std::string* contents);

}  // namespace naj
