#include "database/cancel_request.h"

#include <memory>
#include <system_error>
#include <thread>

namespace naj {

namespace {

struct CancelFreer {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

}  // namespace

bool sendCancelRequest(PGconn* conn) {
  std::unique_ptr<PGcancel, CancelFreer> cancel(PQgetCancel(conn));
  if (!cancel) return false;
  // PQcancel blocks until the server has taken the request (its connect has
  // no limit of its own in this libpq), hence the helper thread. It carries
  // everything it needs, so `conn` may be closed meanwhile. When the thread
  // cannot start, the lambda and the cancel object it owns are destroyed.
  try {
    std::thread([owned = std::move(cancel)] {
      char reason[256];
      (void)PQcancel(owned.get(), reason, sizeof reason);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace naj
