// The CPU limit of the process's cgroups and the loop count that follows,
// read from a fake /proc directory and cgroup tree in a temporary folder.
#include "service/cpu_allowance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace naj {
namespace {

// A mountinfo line of a cgroup file system; "@" in `mountPoint` stands for
// the temporary folder.
std::string unifiedMount(const std::string& root, const std::string& mountPoint) {
  return "30 25 0:26 " + root + " " + mountPoint +
         " rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
}
std::string v1Mount(const std::string& root, const std::string& mountPoint,
                    const std::string& controllers) {
  return "37 36 0:33 " + root + " " + mountPoint + " rw,relatime shared:12 - cgroup cgroup rw," +
         controllers + "\n";
}
// Neither mount is a cgroup file system, so rows that include them check that the type decides
// which lines count. The tmpfs line has no optional field, which puts its "-" one field earlier
// than on the other lines.
const std::string kOtherMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "36 27 0:32 / @/sys rw,relatime - tmpfs tmpfs rw,mode=755\n";

// One row of the table: the fake /proc texts, the limit files that exist, and the answer expected
// from them.
struct Case {
  const char* name;
  std::string procCgroup;  // /proc/self/cgroup
  std::string mountinfo;   // /proc/self/mountinfo ("@": the temporary folder)
  std::vector<std::pair<std::string, std::string>> files;  // below the temporary folder
  // Whole cores, or std::nullopt where the cgroups set no limit.
  std::optional<std::uint64_t> limit;
};

std::string replaceAt(std::string text, const std::string& folder) {
  // The search resumes after the inserted folder name, so an "@" inside that name is not replaced
  // again and the loop ends.
  for (size_t at = text.find('@'); at != std::string::npos;
       at = text.find('@', at + folder.size())) {
    text.replace(at, 1, folder);
  }
  return text;
}

TEST(CgroupCpuLimit, IsTheSmallestLimitAlongTheCgroupsPathRoundedUp) {
  const std::string service = "/system.slice/naj-download.service";
  // Mounts the whole hierarchy at cgroup/, so a membership's path can be appended to the mount
  // point as it stands. Rows that need another root or mount point build their own line.
  const std::string unified = unifiedMount("/", "@/cgroup");
  // A level's limit is its quota divided by its period, rounded up: 250000 / 100000 is 2.5, so 3
  // cores. The smallest level wins: 100000 / 50000 gives 2 against the parent's 300000 / 100000,
  // which gives 3. Several rows expecting no limit still hold a readable file worth one core, so
  // reading the wrong cgroup shows as 1. "/lxc/boxed" begins with the text "/lxc/box" but is not
  // below it, so roots have to match by whole path components.
  const Case cases[] = {
      {"no limit on the unified hierarchy",
       "0::" + service + "\n",
       kOtherMounts + unified,
       {{"cgroup" + service + "/cpu.max", "max 100000\n"},
        {"cgroup/system.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"two cores' worth",
       "0::" + service + "\n",
       unified,
       {{"cgroup" + service + "/cpu.max", "200000 100000\n"}},
       2},
      {"one and a half cores round up to two",
       "0::" + service + "\n",
       unified,
       {{"cgroup" + service + "/cpu.max", "150000 100000\n"}},
       2},
      {"a tenth of a core is one",
       "0::" + service + "\n",
       unified,
       {{"cgroup" + service + "/cpu.max", "10000 100000\n"}},
       1},
      {"a parent's smaller limit bounds its child",
       "0::" + service + "\n",
       unified,
       {{"cgroup" + service + "/cpu.max", "800000 100000\n"},
        {"cgroup/system.slice/cpu.max", "300000 100000\n"}},
       3},
      {"the child's own limit when it is the smaller",
       "0::" + service + "\n",
       unified,
       {{"cgroup" + service + "/cpu.max", "100000 50000\n"},
        {"cgroup/system.slice/cpu.max", "300000 100000\n"}},
       2},
      {"the mount point itself is the top in view",
       "0::/\n",
       unifiedMount("/", "@/cgroup/"),
       {{"cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"a container's own part of the tree, mounted at its top",
       "0::/lxc/box/init.scope\n",
       unifiedMount("/lxc/box", "@/cgroup"),
       {{"cgroup/init.scope/cpu.max", "max 100000\n"}, {"cgroup/cpu.max", "250000 100000\n"}},
       3},
      {"a mount of another part of the tree shows nothing",
       "0::/lxc/boxed\n",
       unifiedMount("/lxc/box", "@/cgroup"),
       {{"cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"a cgroup outside the namespace's view is not read",
       "0::/../sibling\n",
       unifiedMount("/", "@/cgroup/inner"),
       {{"cgroup/sibling/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"an escaped mount point",
       "0::/a\n",
       unifiedMount("/", "@/cg\\040root"),
       {{"cg root/a/cpu.max", "200000 100000\n"}},
       2},
      {"version 1, cpu and cpuacct together",
       "12:pids:/\n4:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n",
       kOtherMounts + v1Mount("/", "@/cgroup/cpu,cpuacct", "cpu,cpuacct") +
           v1Mount("/", "@/cgroup/pids", "pids"),
       {{"cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "150000\n"},
        {"cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"},
        {"cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"cgroup/pids/user.slice/cpu.cfs_quota_us", "100000\n"},
        {"cgroup/pids/user.slice/cpu.cfs_period_us", "100000\n"}},
       2},
      {"version 1 without a quota",
       "3:cpu:/docker/abc\n",
       v1Mount("/docker/abc", "@/cgroup/cpu", "cpu"),
       {{"cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"version 1, a container's own cgroup mounted at the top",
       "3:cpu:/docker/abc\n",
       v1Mount("/docker/abc", "@/cgroup/cpu", "cpu"),
       {{"cgroup/cpu/cpu.cfs_quota_us", "50000\n"}, {"cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"cpuset and cpuacct are not the cpu controller",
       "5:cpuset:/a\n6:cpuacct:/a\n",
       v1Mount("/", "@/cgroup/cpuset", "cpuset") + v1Mount("/", "@/cgroup/cpuacct", "cpuacct"),
       {{"cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n"},
        {"cgroup/cpuset/a/cpu.cfs_period_us", "100000\n"},
        {"cgroup/cpuacct/a/cpu.cfs_quota_us", "100000\n"},
        {"cgroup/cpuacct/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"both hierarchies of a hybrid host: the smaller",
       "4:cpu,cpuacct:/s\n0::/s\n",
       v1Mount("/", "@/cgroup/cpu,cpuacct", "cpu,cpuacct") + unifiedMount("/", "@/cgroup/unified"),
       {{"cgroup/cpu,cpuacct/s/cpu.cfs_quota_us", "300000\n"},
        {"cgroup/cpu,cpuacct/s/cpu.cfs_period_us", "100000\n"},
        {"cgroup/unified/s/cpu.max", "500000 100000\n"}},
       3},
      {"a cgroup whose hierarchy is not mounted",
       "0::/s\n",
       kOtherMounts,
       {{"cgroup/s/cpu.max", "100000 100000\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's limit files out of the next row's answer.
    TempDir folder;
    std::filesystem::create_directories(folder.path("proc"));
    folder.write("proc/cgroup", c.procCgroup);
    // The folder's name is known only at run time, so the rows write "@" for it. The "\040" in the
    // escaped mount point stays as it is, the kernel's spelling of a space, while the row's file
    // lies under "cg root".
    folder.write("proc/mountinfo", replaceAt(c.mountinfo, folder.path()));
    for (const auto& [path, content] : c.files) {
      // Rows name files several levels down, so the parent directories are made first.
      std::filesystem::create_directories(std::filesystem::path(folder.path(path)).parent_path());
      folder.write(path, content);
    }
    // Only the proc folder is passed in. The cgroup tree is found through the mount points written
    // in mountinfo, so both texts have to be read correctly to reach a limit file.
    EXPECT_EQ(cgroupCpuLimit(folder.path("proc")), c.limit);
  }
}

// Text that cannot be read as a limit has to give std::nullopt, the same answer as no limit, and
// not zero cores or a guess from the part that could be read.
TEST(CgroupCpuLimit, MalformedOrMissingFilesSetNoLimit) {
  struct Malformed {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below cgroup/s/
  };
  // A quota of zero is refused like a negative one, and a period of zero cannot be divided by. The
  // long quota is larger than 18446744073709551615, the greatest 64-bit value, so it must be
  // rejected and not wrap to a smaller number.
  const Malformed cases[] = {
      {"cpu.max: a word for the quota", {{"cpu.max", "lots 100000\n"}}},
      {"cpu.max: one field", {{"cpu.max", "200000\n"}}},
      {"cpu.max: three fields", {{"cpu.max", "200000 100000 1\n"}}},
      {"cpu.max: a period of zero", {{"cpu.max", "200000 0\n"}}},
      {"cpu.max: a negative quota", {{"cpu.max", "-200000 100000\n"}}},
      {"cpu.max: a quota of zero", {{"cpu.max", "0 100000\n"}}},
      {"cpu.max: beyond 64 bits", {{"cpu.max", "99999999999999999999 100000\n"}}},
      {"cpu.max: empty", {{"cpu.max", ""}}},
      {"cpu.max: a directory", {{"cpu.max/x", ""}}},
      {"cpu.max: missing", {}},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    std::filesystem::create_directories(folder.path("proc"));
    // Made for every row, so that in the "missing" row the cgroup's directory exists and only
    // cpu.max is absent.
    std::filesystem::create_directories(folder.path("cgroup/s"));
    folder.write("proc/cgroup", "0::/s\n");
    folder.write("proc/mountinfo", unifiedMount("/", folder.path("cgroup")));
    for (const auto& [path, content] : c.files) {
      // For "cpu.max/x" the parent is cgroup/s/cpu.max, so this call turns cpu.max itself into a
      // directory. For a plain "cpu.max" it names the directory made above.
      std::filesystem::create_directories(
          std::filesystem::path(folder.path("cgroup/s/" + path)).parent_path());
      folder.write("cgroup/s/" + path, content);
    }
    EXPECT_EQ(cgroupCpuLimit(folder.path("proc")), std::nullopt);
  }

  struct V1 {
    const char* quota;
    const char* period;  // nullptr: no such file
  };
  // In version 1 the quota and period are separate files, and both must hold usable numbers. In
  // the first two pairs a good quota meets a period of 0 or -1, and in the fourth the period file
  // does not exist. The other two have a quota that is not a whole number: "1.5" and an empty
  // line.
  for (const V1& c : {V1{"100000\n", "0\n"}, V1{"100000\n", "-1\n"}, V1{"1.5\n", "100000\n"},
                      V1{"100000\n", nullptr}, V1{"\n", "100000\n"}}) {
    SCOPED_TRACE(std::string("version 1: ") + c.quota + " / " + (c.period ? c.period : "none"));
    TempDir folder;
    std::filesystem::create_directories(folder.path("proc"));
    std::filesystem::create_directories(folder.path("cpu"));
    // Membership "/" under mount root "/" is the mount point itself, so the two files are looked
    // for directly in cpu/.
    folder.write("proc/cgroup", "3:cpu:/\n");
    folder.write("proc/mountinfo", v1Mount("/", folder.path("cpu"), "cpu"));
    folder.write("cpu/cpu.cfs_quota_us", c.quota);
    if (c.period) folder.write("cpu/cpu.cfs_period_us", c.period);
    EXPECT_EQ(cgroupCpuLimit(folder.path("proc")), std::nullopt);
  }

  // No /proc files at all, or texts that are not what the kernel writes.
  TempDir folder;
  // The proc directory has not been created yet, so neither file can be opened.
  EXPECT_EQ(cgroupCpuLimit(folder.path("proc")), std::nullopt);
  std::filesystem::create_directories(folder.path("proc"));
  std::filesystem::create_directories(folder.path("cgroup"));
  // A valid limit of one core. If a text below were accepted by mistake, the result would be 1 and
  // not std::nullopt.
  folder.write("cgroup/cpu.max", "100000 100000\n");
  // The first three pairs break the membership line: a field too few, a hierarchy number that is
  // no number, a path without its leading slash. The last two break the mount line: nothing after
  // the file system type, and no "-" before it.
  for (const auto& [cgroup, mountinfo] : std::vector<std::pair<std::string, std::string>>{
           {"0:/\n", unifiedMount("/", folder.path("cgroup"))},
           {"x::/\n", unifiedMount("/", folder.path("cgroup"))},
           {"0::relative\n", unifiedMount("/", folder.path("cgroup"))},
           {"0::/\n", "30 25 0:26 / " + folder.path("cgroup") + " rw - cgroup2\n"},
           {"0::/\n", "30 25 0:26 / " + folder.path("cgroup") + " rw cgroup2 cgroup2 rw\n"}}) {
    SCOPED_TRACE(cgroup + mountinfo);
    folder.write("proc/cgroup", cgroup);
    folder.write("proc/mountinfo", mountinfo);
    EXPECT_EQ(cgroupCpuLimit(folder.path("proc")), std::nullopt);
  }
}

// The result is the smaller of the two numbers but at least one, since a service without a loop
// could not run: 0 cores without a limit gives 1, and so does 8 cores with a limit of 0.
TEST(EventLoopCount, IsTheSmallerOfTheAllowedCoresAndTheLimit) {
  struct Count {
    int allowedCores;
    std::optional<std::uint64_t> limit;
    int loops;
  };
  // The limit of 2 to the power 40 does not fit a 32-bit int, where its low bits are all zero. The
  // comparison has to be made in 64 bits to give 3; narrowing the limit first would give 0 and so
  // one loop.
  for (const Count& c : {Count{15, std::nullopt, 15}, Count{15, 2, 2}, Count{2, 64, 2},
                         Count{4, 4, 4}, Count{1, std::nullopt, 1}, Count{0, std::nullopt, 1},
                         Count{8, 0, 1}, Count{3, std::uint64_t{1} << 40, 3}}) {
    EXPECT_EQ(eventLoopCount(c.allowedCores, c.limit), c.loops)
        << c.allowedCores << " cores, limit " << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

}  // namespace
}  // namespace naj
