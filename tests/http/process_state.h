#pragma once

// Figures of this process and of its sockets, read from /proc, for tests that
// watch what the server holds while connections wait.

#include <chrono>
#include <cstddef>
#include <functional>

// The threads of this process.
int processThreads();
// The open descriptors of this process.
int openDescriptors();
// Bytes that the TCP sockets with local port `port` (the listening socket and
// those it accepted, on 127.0.0.1) have received and nobody has read yet,
// counting a connection not yet accepted as one. 0 when a server on that port
// has taken everything sent to it.
size_t unreadOnPort(int port);

// Checks `condition` every few milliseconds until it holds (true) or
// `giveUp` has passed (false). For waiting on the server, never for timing it.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds giveUp = std::chrono::seconds(60));

// Raises this process's soft limit of open descriptors to the hard one.
void raiseDescriptorLimit();
