#include "database/cancel_request.h"

#include <thread>

void sendCancelRequest(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  // PQcancel blocks until the server has taken the request (its connect has
  // no limit of its own in this libpq), hence the helper thread. It carries
  // everything it needs, so `conn` may be closed meanwhile.
  std::thread([cancel] {
    char reason[256];
    (void)PQcancel(cancel, reason, sizeof reason);
    PQfreeCancel(cancel);
  }).detach();
}
