#include "service/cpu_allowance.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "base/whole_file.h"
#include "http/server.h"
#include "service/cgroup_files.h"

namespace naj {

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::string contents;
  if (readRegularFile(path, path, &contents)) return std::nullopt;
  return contents;
}

// The limit that the cgroup directory `dir` sets itself.
std::optional<std::uint64_t> limitIn(const std::string& dir, bool unified) {
  if (unified) {
    const std::optional<std::string> max = readSmallFile(dir + "/cpu.max");
    return max ? parseCpuMax(*max) : std::nullopt;
  }
  const std::optional<std::string> quota = readSmallFile(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = readSmallFile(dir + "/cpu.cfs_period_us");
  return quota && period ? parseCfsQuota(*quota, *period) : std::nullopt;
}

// Whether a cgroup path has a ".." step: the cgroup lies outside what the
// process's cgroup namespace shows.
bool leavesTheView(std::string_view path) {
  return path.find("/../") != std::string_view::npos || path.ends_with("/..");
}

// The directory of `member`'s cgroup below `mount`, with the mount point
// (no trailing "/") in `*top`; nullopt when the mount does not show it.
std::optional<std::string> directoryOf(const CgroupMembership& member, const CgroupMount& mount,
                                       std::string* top) {
  if (leavesTheView(member.path)) return std::nullopt;
  std::string_view path = member.path;
  if (mount.root != "/") {
    if (!path.starts_with(mount.root)) return std::nullopt;
    path.remove_prefix(mount.root.size());
    if (!path.empty() && path.front() != '/') return std::nullopt;  // "/a" is not under "/ab"
  }
  *top = mount.mountPoint;
  while (!top->empty() && top->back() == '/') top->pop_back();
  std::string dir = *top;
  if (path != "/") dir.append(path);
  while (dir.size() > top->size() && dir.back() == '/') dir.pop_back();
  return dir;
}

void keepSmaller(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> limit) {
  if (limit && (!least || *limit < *least)) least = limit;
}

}  // namespace

std::optional<std::uint64_t> cgroupCpuLimit(const std::string& procDir) {
  const std::optional<std::string> cgroups = readSmallFile(procDir + "/cgroup");
  const std::optional<std::string> mountinfo = readSmallFile(procDir + "/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  const std::vector<CgroupMount> mounts = parseCgroupMounts(*mountinfo);
  std::optional<std::uint64_t> least;
  for (const CgroupMembership& member : parseProcCgroup(*cgroups)) {
    const bool unified = member.controllers.empty();
    if (!unified && !listHolds(member.controllers, "cpu")) continue;
    for (const CgroupMount& mount : mounts) {
      if (mount.unified != unified || (!unified && !listHolds(mount.options, "cpu"))) continue;
      std::string top;
      std::optional<std::string> dir = directoryOf(member, mount, &top);
      if (!dir) continue;
      // From the process's own cgroup up to the top in view.
      while (true) {
        keepSmaller(least, limitIn(dir->empty() ? "/" : *dir, unified));
        if (dir->size() <= top.size()) break;
        dir->erase(dir->rfind('/'));
      }
    }
  }
  return least;
}

int eventLoopCount(int allowedCores, std::optional<std::uint64_t> cpuLimit) {
  std::uint64_t loops = allowedCores > 0 ? static_cast<std::uint64_t>(allowedCores) : 1;
  if (cpuLimit) loops = std::min(loops, std::max<std::uint64_t>(*cpuLimit, 1));
  return static_cast<int>(std::min<std::uint64_t>(loops, std::numeric_limits<int>::max()));
}

int eventLoopsForThisProcess(const std::string& procDir) {
  return eventLoopCount(loopsForThisProcess(), cgroupCpuLimit(procDir));
}

}  // namespace naj
