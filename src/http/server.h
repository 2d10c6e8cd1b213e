#pragma once

#include <string>

#include "base/error.h"
#include "http/handler.h"

// Runs the HTTP/1.0 and 1.1 server: binds and listens on `address`
// ("127.0.0.1:50502"), then accepts connections on the calling thread for
// ever, serving each on a thread of its own with `handler`. Returns only with
// the error that ended the run (a bind or listen failure, or an accept
// failure that is not temporary), worded "listen tcp 127.0.0.1:50502: bind:
// address already in use" and the like.
Error listenAndServe(const std::string& address, const Handler& handler);
