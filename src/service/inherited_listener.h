#pragma once

#include <string_view>

#include "base/error.h"

namespace naj {

// The listening socket a service manager hands the process (socket
// activation, sd_listen_fds(3)), so that connections wait in the socket's
// queue while the service restarts instead of being refused.
//
// When LISTEN_FDS and LISTEN_PID name this process, exactly one descriptor
// must have been passed (descriptor 3), and it must pass
// checkListeningSocket(); then *fd is that descriptor, made close-on-exec.
// It stays open for the rest of the process (the listener's loops watch it
// until the end), so the process only borrows it and nothing closes it.
// Without them (started by hand, or the variables were meant for another
// process) *fd is -1 and the caller binds the address itself. Anything else
// is an Error that says what was wrong, and *fd is -1. The environment is
// left as it is: other threads may be reading it, and LISTEN_PID keeps any
// program started later from taking the variables for its own.
Error inheritedListener(std::string_view address, int* fd);

// Whether `fd` is a listening TCP stream socket bound to `address`
// ("127.0.0.1:50502"); the Error names the descriptor and what it is instead
// (not a socket, a datagram or Unix socket, not listening, bound elsewhere).
Error checkListeningSocket(int fd, std::string_view address);

}  // namespace naj
