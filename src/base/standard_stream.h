#pragma once

#include <string_view>

namespace naj {

// Writes the bytes to fd (standard output or standard error) whole: with as
// few write(2) calls as the kernel allows (one for any line of ordinary size),
// and with no bytes of another thread's call in between, whatever the length.
// A text is therefore one line of the stream however long it is and however
// many threads write at once. Thread-safe.
//
// The event loops block SIGPIPE so that a client that goes away during a
// sendfile(2) cannot end the process. A broken standard stream must still end
// it through the broken-pipe signal, so on EPIPE this raises SIGPIPE for the
// whole process, which a thread that does not block it (the main thread)
// receives with its default effect. Other failures are ignored: a log line
// that cannot be written is lost, the service goes on. A text that a full
// disk cut short stays in the stream as a line of its own: the next text that
// gets out is preceded by the line feed the fragment lacks.
//
// The writes block: a stream that takes nothing (a pipe whose reader stopped
// reading) holds every writer until it takes bytes again, and no text is
// dropped for it.
void writeStandardStream(int fd, std::string_view bytes);

}  // namespace naj
