#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace naj {

// Non-blocking output on a connected socket, for the event loops: each call
// sends what the kernel takes now and says how much that was; a full socket
// is not a failure. None of these raise SIGPIPE for the process.

// Sends the pieces, in order, as far as the socket takes them now, into
// `*sent`. `more` tells the kernel that further data follows at once
// (MSG_MORE), so that it can fill whole segments. Fails when the connection
// has (the peer has gone).
Error sendAvailable(int fd, const std::string_view* pieces, size_t count, bool more, size_t* sent);

// Sends up to `length` bytes of the file `fileFd` from `offset` with
// sendfile(2), as far as the socket takes them now, into `*sent`. Fails when
// the connection has, or the file ends early or cannot be read. After a
// broken pipe it consumes the SIGPIPE that sendfile(2) directs at the calling
// thread, which must block that signal.
Error sendFileAvailable(int socketFd, int fileFd, std::uint64_t offset, std::uint64_t length,
                        std::uint64_t* sent);

// Gives a TCP socket no-delay and keep-alive probes every 15 seconds, best
// effort (a connection works without them). Given to a listening socket, they
// are inherited by every connection it accepts.
void setConnectionOptions(int fd);

}  // namespace naj
