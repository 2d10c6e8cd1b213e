#include "service/cgroup_files.h"

#include "base/decimal.h"
#include "base/trim.h"

namespace naj {

namespace {

// Calls `take` with each line of `text`, without its line feed.
template <typename Take>
void forEachLine(std::string_view text, Take take) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    take(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The fields of a line separated by single spaces.
std::vector<std::string_view> spaceFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return fields;
}

// A field of mountinfo with its octal escapes of white space and the
// backslash ("\040") decoded.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// A decimal count of at least 1, nothing else.
std::optional<std::uint64_t> positiveCount(std::string_view text) {
  const std::optional<std::uint64_t> value = parseDecimal<std::uint64_t>(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// `quota` microseconds of CPU time in every `period`, in whole cores,
// rounded up.
std::optional<std::uint64_t> coresOf(std::string_view quota, std::string_view period) {
  const std::optional<std::uint64_t> q = positiveCount(quota);
  const std::optional<std::uint64_t> p = positiveCount(period);
  if (!q || !p) return std::nullopt;
  return *q / *p + (*q % *p != 0 ? 1 : 0);
}

}  // namespace

std::vector<CgroupMembership> parseProcCgroup(std::string_view text) {
  std::vector<CgroupMembership> memberships;
  forEachLine(text, [&](std::string_view line) {
    const size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    const std::string_view id = line.substr(0, first);
    if (id.find_first_not_of("0123456789") != std::string_view::npos) return;
    // The path is the rest of the line, colons and all.
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') return;
    memberships.push_back(CgroupMembership{std::string(line.substr(first + 1, second - first - 1)),
                                           std::string(path)});
  });
  return memberships;
}

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  forEachLine(mountinfo, [&](std::string_view line) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
    const std::vector<std::string_view> fields = spaceFields(line);
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 3 >= fields.size()) return;
    const std::string_view type = fields[separator + 1];
    if (type != "cgroup" && type != "cgroup2") return;
    mounts.push_back(CgroupMount{type == "cgroup2", std::string(fields[separator + 3]),
                                 unescapeMountField(fields[3]), unescapeMountField(fields[4])});
  });
  return mounts;
}

bool listHolds(std::string_view list, std::string_view name) {
  while (true) {
    const size_t end = list.find(',');
    if (list.substr(0, end) == name) return true;
    if (end == std::string_view::npos) return false;
    list.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> parseCpuMax(std::string_view text) {
  const std::vector<std::string_view> fields = spaceFields(trim(text));
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return coresOf(fields[0], fields[1]);
}

std::optional<std::uint64_t> parseCfsQuota(std::string_view quota, std::string_view period) {
  // -1 (no limit) is not a positive count either.
  return coresOf(trim(quota), trim(period));
}

}  // namespace naj
