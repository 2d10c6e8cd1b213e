#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <cstddef>

#include "database/connect_database.h"

namespace naj {

// Every fixed value of the service. The binary has no options; components
// take these as arguments so that tests can hand them temporary paths.
inline constexpr char kListenAddress[] = "127.0.0.1:50502";
inline constexpr char kConfigPath[] = "/etc/najdb.conf";
inline constexpr char kCatalogDir[] = "/opt/naj/var/drivers/branded/catalog/";
inline constexpr char kDriverDir[] = "/opt/naj/var/drivers/branded/";
// The process's own /proc directory, where its cgroups and mounts are read.
inline constexpr char kProcSelfDir[] = "/proc/self";
// The time limit of one certificate request's database work.
inline constexpr std::chrono::milliseconds mgrCertWait{1000};
// Connections the database pool holds open at once. The server's slots are
// shared with the configuration file's other users, so a burst of requests
// must not take them all; one statement takes well under a millisecond, so a
// few connections keep up with many clients (more only add server processes
// competing for the same cores).
inline constexpr size_t kDbMaxOpenConnections = 8;
// How long a free connection beyond the two the pool keeps idle stays open
// unused before it is closed: the gaps between requests under steady load
// are far shorter, so connections are reused instead of reopened, and a
// second after a burst the pool is back to two.
inline constexpr std::chrono::milliseconds kDbSurplusIdleLinger{1000};
// Time for the connect and the ping of the database step of a start or
// reload together.
inline constexpr std::chrono::milliseconds kDbCheckWait{30000};
// The three together: the bounds of every pool a load's database step opens,
// the service's and naj-download-check's alike.
inline constexpr PoolBounds kDbPoolBounds{kDbMaxOpenConnections, kDbSurplusIdleLinger,
                                          kDbCheckWait};
// The changes both watches (configuration file, catalog directory) report;
// only IN_MODIFY runs a reload, the others are taken and dropped.
inline constexpr unsigned int kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
static_assert(kWatchMask == 0xFC6);

}  // namespace naj
