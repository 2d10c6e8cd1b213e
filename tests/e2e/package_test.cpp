// The built Debian package (NAJ_PACKAGE names it; scripts/package builds it),
// installed by dpkg into this private namespace: the files it puts in place,
// the unit as systemd-analyze judges it, and the installed service's notices
// to the service manager at start and around a reload.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

constexpr char kUnit[] = "/lib/systemd/system/naj-download.service";
constexpr char kSocketUnit[] = "/lib/systemd/system/naj-download.socket";

std::string scratch(const std::string& name) {
  const char* dir = std::getenv("NAJ_E2E_SCRATCH");
  return std::string(dir != nullptr ? dir : "/tmp") + "/package-" + name;
}

std::string ownNamespace(const char* kind) {
  char target[256] = {};
  ssize_t length =
      ::readlink((std::string("/proc/self/ns/") + kind).c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// dpkg writes below /usr (and /lib, a link into it), /var and /etc, and its
// maintainer scripts talk to a running systemd through /run. Each of them
// gets a layer of its own here (/etc already has one), after making sure
// that this process's mount and network namespaces are not the ones that
// in-namespace.sh was started in.
::testing::AssertionResult shieldHostDirectories() {
  for (const auto& [kind, outerVariable] :
       {std::pair{"mnt", "NAJ_E2E_OUTER_MNT"}, std::pair{"net", "NAJ_E2E_OUTER_NET"}}) {
    const char* outer = std::getenv(outerVariable);
    std::string own = ownNamespace(kind);
    if (outer == nullptr || *outer == '\0' || own.empty() || own == outer) {
      return ::testing::AssertionFailure()
             << "not inside a private " << kind << " namespace; refusing to install";
    }
  }
  for (const char* directory : {"/usr", "/var"}) {
    std::string layer = scratch(std::string("layer") + directory);
    makeDirectory(scratch("layer"));
    makeDirectory(layer);
    makeDirectory(layer + "/upper");
    makeDirectory(layer + "/work");
    CommandResult mounted =
        runCommand({"mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=" + std::string(directory) + ",upperdir=" + layer +
                        "/upper,workdir=" + layer + "/work",
                    directory});
    if (mounted.exitCode() != 0) {
      return ::testing::AssertionFailure() << "overlay on " << directory << ": " << mounted.err;
    }
  }
  CommandResult mounted = runCommand({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"});
  if (mounted.exitCode() != 0) return ::testing::AssertionFailure() << "/run: " << mounted.err;
  return ::testing::AssertionSuccess();
}

unsigned long long monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

class PackageTest : public ServiceTest {
 protected:
  // Installs the package once for all cases. Without NAJ_PACKAGE the whole
  // program is skipped (CTest's skip status), before anything is mounted.
  static void SetUpTestSuite() {
    const char* package = std::getenv("NAJ_PACKAGE");
    if (package == nullptr) {
      std::printf("SKIPPED: NAJ_PACKAGE names no package (scripts/test builds one and sets it)\n");
      std::fflush(stdout);
      std::_Exit(77);
    }
    ::testing::AssertionResult shielded = shieldHostDirectories();
    if (!shielded) {
      installOutput_ = shielded.message();
      return;
    }
    CommandResult installed = runCommand({"dpkg", "-i", package});
    installOutput_ = installed.out + installed.err;
    installed_ = installed.exitCode() == 0;
  }

  void SetUp() override {
    ASSERT_TRUE(installed_) << "not installed: " << installOutput_;
    ServiceTest::SetUp();
  }

  static inline bool installed_ = false;
  static inline std::string installOutput_;
};

TEST_F(PackageTest, InstallsTheProgramsTheUnitAndTheManPagesAndEnablesTheUnit) {
  CommandResult status = runCommand({"dpkg-query", "-W", "-f=${db:Status-Status}", "naj-download"});
  EXPECT_EQ(status.out, "installed");

  struct Expected {
    const char* path;
    mode_t mode;
  };
  for (const Expected& file :
       {Expected{"/usr/sbin/naj-download", 0755}, Expected{"/usr/sbin/naj-download-check", 0755},
        Expected{kUnit, 0644}, Expected{kSocketUnit, 0644},
        Expected{"/usr/share/man/man8/naj-download.8.gz", 0644},
        Expected{"/usr/share/man/man8/naj-download-check.8.gz", 0644},
        Expected{"/etc/logrotate.d/naj-download", 0644},
        Expected{"/usr/lib/tmpfiles.d/naj-download.conf", 0644}}) {
    struct stat metadata {};
    ASSERT_EQ(::stat(file.path, &metadata), 0) << file.path << " is missing";
    EXPECT_TRUE(S_ISREG(metadata.st_mode)) << file.path;
    EXPECT_EQ(metadata.st_mode & 07777, file.mode) << file.path;
    EXPECT_EQ(metadata.st_uid, 0u) << file.path;
  }
  CommandResult listed = runCommand({"dpkg", "-L", "naj-download"});
  EXPECT_NE(listed.out.find("/usr/sbin/naj-download-check\n"), std::string::npos) << listed.out;

  // The rotation is a configuration file of the site's; the request log's
  // folder and file are made at installation, readable by the group adm.
  CommandResult conffiles = runCommand({"dpkg-query", "-W", "-f=${Conffiles}", "naj-download"});
  EXPECT_NE(conffiles.out.find("/etc/logrotate.d/naj-download "), std::string::npos)
      << conffiles.out;
  struct Made {
    const char* path;
    bool directory;
    mode_t mode;
  };
  for (const Made& made : {Made{"/var/log/naj-download", true, 0750},
                           Made{"/var/log/naj-download/access.log", false, 0640}}) {
    struct stat metadata {};
    ASSERT_EQ(::stat(made.path, &metadata), 0) << made.path << " is missing";
    EXPECT_EQ(S_ISDIR(metadata.st_mode), made.directory) << made.path;
    EXPECT_EQ(metadata.st_mode & 07777, made.mode) << made.path;
    EXPECT_EQ(metadata.st_uid, 0u) << made.path;
    EXPECT_EQ(metadata.st_gid, 4u) << made.path << ": not the group adm";
  }

  // Both units enabled: the service at boot, its socket with the sockets.
  for (const auto& [link, unit] :
       {std::pair{"/etc/systemd/system/multi-user.target.wants/naj-download.service", kUnit},
        std::pair{"/etc/systemd/system/sockets.target.wants/naj-download.socket", kSocketUnit}}) {
    char target[256] = {};
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    ASSERT_GT(length, 0) << "the package did not enable " << unit;
    EXPECT_STREQ(target, unit);
  }

  // The installed programs run; the checker finds the files of this namespace.
  CommandResult help = runCommand({"/usr/sbin/naj-download-check", "--help"});
  EXPECT_EQ(help.exitCode(), 0) << help.err;
  CommandResult check = runCommand({"/usr/sbin/naj-download-check", "--connect"});
  EXPECT_EQ(check.exitCode(), 0) << check.out << check.err;
  CommandResult manual = runCommand({"man", "-w", "naj-download-check"});
  EXPECT_EQ(manual.out, "/usr/share/man/man8/naj-download-check.8.gz\n") << manual.err;
}

TEST_F(PackageTest, SystemdFindsTheUnitSoundAndRatesItsExposureAtMostTwo) {
  CommandResult verify = runCommand({"systemd-analyze", "verify", kUnit, kSocketUnit});
  EXPECT_EQ(verify.exitCode(), 0);
  EXPECT_EQ(verify.out + verify.err, "");

  CommandResult security =
      runCommand({"systemd-analyze", "security", "--offline=true", "--no-pager", kUnit});
  std::smatch match;
  std::regex overall("Overall exposure level for naj-download\\.service: ([0-9]+\\.[0-9])");
  ASSERT_TRUE(std::regex_search(security.out, match, overall)) << security.out << security.err;
  double exposure = std::stod(match[1]);
  EXPECT_LE(exposure, 2.0) << security.out;
  std::printf("systemd-analyze security: exposure %.1f\n", exposure);
}

TEST_F(PackageTest, TheInstalledServiceReportsReadinessAndEachReload) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  Service service(
      ServiceOptions{{}, {"NOTIFY_SOCKET=" + manager.path()}, "/usr/sbin/naj-download"});
  service.launch();

  // Ready only once it listens: at the notice, the port already accepts.
  std::string ready = manager.next();
  bool accepting = portAccepts();
  ASSERT_NE(ready, "") << "no notice; process log:\n" << service.processLog();
  EXPECT_EQ(splitLines(ready),
            (std::vector<std::string>{"READY=1",
                                      "STATUS=Listening on 127.0.0.1:50502: 0 drivers published, "
                                      "the database answered"}));
  EXPECT_TRUE(accepting);

  // A catalog write: RELOADING=1 with the time it began, then READY=1 once
  // the reload has finished, database step included.
  unsigned long long before = monotonicMicroseconds();
  writeFile(std::string(kCatalogDir) + "a.xml", catalogXml("a.exe"));
  std::vector<std::string> reloading = splitLines(manager.next());
  unsigned long long after = monotonicMicroseconds();
  ASSERT_EQ(reloading.size(), 3u) << service.processLog();
  EXPECT_EQ(reloading[0], "RELOADING=1");
  ASSERT_EQ(reloading[1].rfind("MONOTONIC_USEC=", 0), 0u) << reloading[1];
  unsigned long long began = std::stoull(reloading[1].substr(std::strlen("MONOTONIC_USEC=")));
  EXPECT_GE(began, before);
  EXPECT_LE(began, after);
  EXPECT_EQ(reloading[2],
            "STATUS=Reloading after a write to /opt/naj/var/drivers/branded/catalog/a.xml");

  std::string reloaded = manager.next();
  std::vector<std::string> messages = service.logMessages();
  EXPECT_EQ(splitLines(reloaded),
            (std::vector<std::string>{
                "READY=1", "STATUS=Reloaded: 1 driver published, the database answered"}));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Connected to database"), 2)
      << service.processLog();
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace e2e
