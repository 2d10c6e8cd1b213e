#pragma once

#include <cstddef>
#include <string>

namespace naj {

// Notices to the service manager for a unit of Type=notify (sd_notify(3)):
// readiness, reloads and a STATUS= line for "systemctl status". Each is one
// datagram to $NOTIFY_SOCKET; without that variable (started by hand, by a
// test, or by a manager that does not ask) they do nothing. A notice that
// cannot be sent is dropped: it never changes what the service does or logs.
// Thread-safe.

// READY=1 once the listening socket is bound; `drivers` is the size of the
// published catalog set.
void notifyListening(const std::string& address, std::size_t drivers);

// RELOADING=1 with MONOTONIC_USEC (the time the reload starts), before a
// reload caused by a write to `name` runs.
void notifyReloading(const std::string& name);

// READY=1 after a reload has finished successfully.
void notifyReloaded(std::size_t drivers);

}  // namespace naj
