#pragma once

#include <libpq-fe.h>

namespace naj {

// Asks the server to cancel the statement running on `conn`: a CancelRequest
// with the connection's backend key, sent on a connection of its own to the
// same server. The sending runs on a detached helper thread, so the caller
// never waits for it; whether the server acts on it shows on `conn` itself
// (the statement ends with SQLSTATE 57014). Safe to call from any thread
// that owns `conn`. Returns false when no request could be sent (no cancel
// data, or no thread to send it on, for example when the process is out of
// threads); nothing is left behind then.
bool sendCancelRequest(PGconn* conn);

}  // namespace naj
