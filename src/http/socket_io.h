#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace naj {

// Blocking I/O on a connected socket, for the connection threads. None of
// these raise SIGPIPE for the process.

// Sends every byte of the pieces, in order, with as few system calls as the
// kernel allows. `more` tells the kernel that further data follows at once
// (MSG_MORE), so that it can fill whole segments. Returns false when the
// connection failed (the peer has gone).
bool sendAll(int fd, const std::string_view* pieces, size_t count, bool more = false);

// Sends `length` bytes of the file `fileFd` from `offset` with sendfile(2).
// Returns the bytes sent: fewer than `length` when the peer went away or the
// file ended early or could not be read. After a broken pipe it consumes the
// SIGPIPE that sendfile(2) directs at the calling thread, which must block
// that signal.
std::uint64_t sendFileAll(int socketFd, int fileFd, std::uint64_t offset, std::uint64_t length);

// Gives a TCP socket no-delay and keep-alive probes every 15 seconds, best
// effort (a connection works without them). Given to a listening socket, they
// are inherited by every connection it accepts.
void setConnectionOptions(int fd);

// Closes the connection so that the peer can still read what was sent: ends
// our sending side, discards what the peer goes on sending until it closes
// (half a second at most, so that a reset does not destroy the answer in the
// peer's receive queue), then closes the socket.
void closeLingering(int fd);

}  // namespace naj
