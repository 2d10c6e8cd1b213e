#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace naj {

// The kernel's cgroup files that tell how much CPU a process is given, parsed
// from their text: pure functions from bytes to values, so that anything the
// files could hold is handled (and fuzzed) without a cgroup at hand.

// One line of /proc/PID/cgroup, "ID:CONTROLLERS:PATH".
struct CgroupMembership {
  // Comma-separated controller names of a version 1 hierarchy ("cpu,cpuacct");
  // empty on the unified hierarchy (cgroup v2, the line "0::PATH").
  std::string controllers;
  std::string path;  // from the hierarchy's root, beginning with "/"
};

// Every well-formed line of `text`; others are skipped.
std::vector<CgroupMembership> parseProcCgroup(std::string_view text);

// A cgroup file system as /proc/PID/mountinfo lists it.
struct CgroupMount {
  bool unified = false;  // cgroup2; else a version 1 hierarchy
  // The super options: for version 1 they name the hierarchy's controllers
  // ("rw,cpu,cpuacct").
  std::string options;
  std::string root;        // the directory of the hierarchy that is mounted
  std::string mountPoint;  // where, its octal escapes ("\040") decoded
};

// The cgroup and cgroup2 mounts among the well-formed lines of `mountinfo`.
std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo);

// Whether the comma-separated `list` holds `name` as one of its items.
bool listHolds(std::string_view list, std::string_view name);

// The CPU limit of one cgroup in whole cores, rounded up (a quota of 1.5
// cores gives 2), or nullopt when it sets none ("max", -1) or the text is
// malformed: version 2's cpu.max ("QUOTA PERIOD" or "max PERIOD", in
// microseconds), and version 1's cpu.cfs_quota_us and cpu.cfs_period_us.
std::optional<std::uint64_t> parseCpuMax(std::string_view text);
std::optional<std::uint64_t> parseCfsQuota(std::string_view quota, std::string_view period);

}  // namespace naj
