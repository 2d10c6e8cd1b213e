#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace naj {

// How many event loops the service runs: as many as the CPU it is given,
// the smaller of the cores it may run on (sched_getaffinity) and the CPU
// limit of its cgroups, rounded up. A process held to two cores' worth of
// time but allowed on fifteen cores would otherwise run fifteen loops that
// the kernel throttles in turn, each keeping its connections waiting while
// it is held.

// The CPU limit of the cgroups of the process whose /proc directory is
// `procDir` ("/proc/self"), in whole cores rounded up: the smallest limit of
// its cgroup and of each ancestor in view, since a limit bounds the whole
// subtree below it. Read on the unified hierarchy (cpu.max) and on a
// version 1 hierarchy with the cpu controller (cpu.cfs_quota_us and
// cpu.cfs_period_us), whichever the host mounts; each is found where
// `procDir`/mountinfo says it is mounted, so a container that sees only its
// own part of the tree sees the limits from its own root down. nullopt
// when no cgroup in view sets a limit; a file that is missing, unreadable
// or malformed sets none, and a cgroup outside the mount's view (a path
// with "..") is not read.
std::optional<std::uint64_t> cgroupCpuLimit(const std::string& procDir);

// The loops for a process that may run on `allowedCores` cores and is
// limited to `cpuLimit` cores' worth of CPU time: the smaller, at least one.
int eventLoopCount(int allowedCores, std::optional<std::uint64_t> cpuLimit);

// eventLoopCount() of the calling process: its affinity and the limit of
// its cgroups (`procDir` as for cgroupCpuLimit()).
int eventLoopsForThisProcess(const std::string& procDir);

}  // namespace naj
