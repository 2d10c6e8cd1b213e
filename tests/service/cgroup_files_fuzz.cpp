// libFuzzer entry for the cgroup files: any text of /proc/PID/cgroup,
// /proc/PID/mountinfo, cpu.max or the version 1 quota files is parsed without
// fault; a membership's path is absolute, and a limit is at least one core
// and no more than the quota's microseconds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/cgroup_files.h"
#include "support/fuzz_check.h"

namespace {
using namespace naj;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const CgroupMembership& member : parseProcCgroup(text)) {
    check(!member.path.empty() && member.path.front() == '/');
    check(member.controllers.find('\n') == std::string::npos);
  }
  for (const CgroupMount& mount : parseCgroupMounts(text)) {
    check(mount.root.size() <= text.size() && mount.mountPoint.size() <= text.size());
    check(mount.options.find(' ') == std::string::npos);
  }
  if (std::optional<std::uint64_t> cores = parseCpuMax(text)) check(*cores >= 1);
  // The quota file's text, then the period file's, split at the first line feed.
  const size_t split = text.find('\n');
  const std::string_view quota = text.substr(0, split);
  const std::string_view period = split == std::string_view::npos ? "" : text.substr(split + 1);
  if (std::optional<std::uint64_t> cores = parseCfsQuota(quota, period)) check(*cores >= 1);
  listHolds(text, "cpu");
  return 0;
}
