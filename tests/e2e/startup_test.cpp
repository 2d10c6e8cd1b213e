// Start-up and the ways the process ends: the load sequence's log lines, the
// fatal lines with exit status 1, signals and command-line arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Messages = std::vector<std::string>;

const char kLoadingConfig[] = "Loading config: /etc/najdb.conf";
const char kLoadingDrivers[] = "Loading drivers from /opt/naj/var/drivers/branded/catalog/";

TEST_F(ServiceTest, StartUpLogsTheLoadSequenceThenListens) {
  Service service;
  ASSERT_TRUE(service.start());
  EXPECT_EQ(service.logMessages(),
            (Messages{kLoadingConfig, kLoadingDrivers, "Read 0 drivers",
                      "Connecting to database: 127.0.0.1", "Connected to database",
                      servingLine(loopsOfAServiceStartedHere()), "Listerning on 127.0.0.1:50502"}));
  EXPECT_EQ(service.requestLog(), "");
}

// The cores this test may run on, in order.
std::vector<int> coresOfThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  return cores;
}

// As many event loops, each a thread of its own, as the cores the service
// is given (or fewer, by its cgroups' CPU limit); the count is logged just
// before the listening line.
TEST_F(ServiceTest, RunsAnEventLoopForEachCoreItIsGiven) {
  const std::vector<int> cores = coresOfThisProcess();
  ASSERT_FALSE(cores.empty());
  std::vector<size_t> counts = {1};
  if (cores.size() >= 2) counts.push_back(2);
  if (cores.size() > 2) counts.push_back(cores.size());
  for (size_t count : counts) {
    std::string list;
    for (size_t i = 0; i < count; ++i) list += (i > 0 ? "," : "") + std::to_string(cores[i]);
    SCOPED_TRACE("taskset -c " + list);
    Service service(ServiceOptions{.prefix = {"taskset", "-c", list}});
    ASSERT_TRUE(service.start());
    const int loops = loopsOfAServiceStartedHere(static_cast<int>(count));
    Messages messages = service.logMessages();
    ASSERT_GE(messages.size(), 2u) << service.processLog();
    EXPECT_EQ(messages[messages.size() - 2], servingLine(loops));
    EXPECT_EQ(messages.back(), "Listerning on 127.0.0.1:50502");
    // The loops' threads start once the socket listens, which the start
    // above waited for: soon after, all are there, and no more come.
    for (int i = 0; i < 1000 && eventLoopThreads(service.pid()) < loops; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(eventLoopThreads(service.pid()), loops);
  }
}

// Each faulty configuration stops the start before anything listens. Only a
// regular file is read: a FIFO would block the start for ever and a link to
// /dev/zero would make it grow without end, so the service runs under the
// harness's watchdog (the bounded wait, and a memory bound).
TEST_F(ServiceTest, FaultyConfigurationStopsTheStart) {
  enum class Special { kNone, kFifo, kLinkToZero, kLinkToNull };
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file; "" with isDirectory: a directory
    bool isDirectory;
    const char* error;
    Special special = Special::kNone;
  };
  const Case cases[] = {
      {"missing file", nullptr, false, "open /etc/najdb.conf: no such file or directory"},
      {"directory at the path", nullptr, true, "read /etc/najdb.conf: is a directory"},
      {"unclosed reference", "PTBASE=naj\nOTHER=${PTBASE\n", false, "malformed expression"},
      {"backslash at the end", "PTBASE=naj\nPGHOST=x\\", false,
       "properties: Line 2: premature EOF"},
      {"empty key", "PTBASE=naj\n\n=value\n", false, "properties: Line 3: \"value\""},
      {"FIFO without a writer at the path", nullptr, false,
       "read /etc/najdb.conf: not a regular file", Special::kFifo},
      {"link to /dev/zero", nullptr, false, "read /etc/najdb.conf: not a regular file",
       Special::kLinkToZero},
      {"link to /dev/null", nullptr, false, "read /etc/najdb.conf: not a regular file",
       Special::kLinkToNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeFile(kConfigPath);
    if (c.isDirectory) makeDirectory(kConfigPath);
    if (c.content != nullptr) writeFile(kConfigPath, c.content);
    if (c.special == Special::kFifo) {
      ASSERT_EQ(::mkfifo(kConfigPath, 0600), 0);
    } else if (c.special == Special::kLinkToZero) {
      ASSERT_EQ(::symlink("/dev/zero", kConfigPath), 0);
    } else if (c.special == Special::kLinkToNull) {
      ASSERT_EQ(::symlink("/dev/null", kConfigPath), 0);
    }

    Service service(ServiceOptions{.maxResidentBytes = kWatchdog.maxResidentBytes});
    service.launch();
    ASSERT_TRUE(service.waitForExit(exitedWith(1)));
    EXPECT_EQ(service.logMessages(),
              (Messages{kLoadingConfig, std::string("Failed to initialize service: ") + c.error}));
    EXPECT_FALSE(portAccepts());
  }
}

// The database host comes from the configuration file, or through it from
// the environment: escaped in the log, whatever it holds, so every line of the
// log is one of the service's own.
TEST_F(ServiceTest, TheDatabaseHostIsEscapedInTheLog) {
  const std::string forged = "2024/01/01 00:00:00 Connected to database";
  struct Case {
    const char* name;
    std::string hostLine;  // the PGHOST statement of the file
    std::vector<std::string> environment;
  };
  // A socket folder that does not exist: the connect fails at once.
  const Case cases[] = {
      {"from the file", "PGHOST=/run/naj-none\\n" + forged, {}},
      {"from the environment",
       "PGHOST=${NAJ_TEST_HOST}",
       {"NAJ_TEST_HOST=/run/naj-none\n" + forged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kConfigPath, "PTBASE=naj\n" + c.hostLine + "\nDBUSER=naj_scram\nDBPASS=x\n");
    Service service(ServiceOptions{.environment = c.environment});
    service.launch();
    ASSERT_TRUE(service.waitForExit(exitedWith(1)));
    const std::vector<std::string> lines = splitLines(service.processLog());
    for (const std::string& line : lines) {
      EXPECT_TRUE(stripLogTime(line).has_value()) << "not a line of the log: " << line;
    }
    Messages messages = service.logMessages();
    ASSERT_EQ(messages.size(), 6u) << service.processLog();
    EXPECT_EQ(messages[3], "Connecting to database: /run/naj-none\\n" + forged);
    EXPECT_TRUE(messages[4].starts_with("Failed to init database connection: ")) << messages[4];
    EXPECT_TRUE(messages[5].starts_with("Failed to initialize service: ")) << messages[5];
  }
}

TEST_F(ServiceTest, MissingCatalogDirectoryStopsTheStart) {
  // The configuration stays valid, so the start gets one step further and logs the catalog line
  // before it fails.
  removeFile(kCatalogDir);
  Service service;
  service.launch();
  ASSERT_TRUE(service.waitForExit(exitedWith(1)));
  EXPECT_EQ(service.logMessages(),
            (Messages{kLoadingConfig, kLoadingDrivers,
                      "Failed to initialize service: open /opt/naj/var/drivers/branded/catalog/: "
                      "no such file or directory"}));
  EXPECT_FALSE(portAccepts());
}

TEST_F(ServiceTest, TakenPortEndsTheProcessAfterTheListeningLine) {
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port must be taken before the service is launched, or the service could get it first.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  Service service;
  // start() could succeed here: the listening line is logged and the blocker itself would accept
  // the probe connection.
  service.launch();
  // Non-fatal, so that the blocker is closed even when the wait fails.
  EXPECT_TRUE(service.waitForExit(exitedWith(1)));
  ::close(blocker);

  Messages messages = service.logMessages();
  // Guards the index size() - 2 below.
  ASSERT_GE(messages.size(), 2u) << service.processLog();
  EXPECT_EQ(messages[messages.size() - 2], "Listerning on 127.0.0.1:50502");
  const std::string prefix = "Failed to listen at 127.0.0.1:50502: ";
  // The start and the reason are checked separately, leaving the text between them free.
  EXPECT_EQ(messages.back().substr(0, prefix.size()), prefix);
  EXPECT_NE(messages.back().find("address already in use"), std::string::npos) << messages.back();
}

TEST_F(ServiceTest, TerminationSignalEndsTheProcessWithoutALogLine) {
  Service service;
  ASSERT_TRUE(service.start());
  std::string before = service.processLog();
  service.signal(SIGTERM);
  // Expects death by the signal itself; a handler that exits with a code would give another wait
  // status.
  EXPECT_TRUE(service.waitForExit(killedBy(SIGTERM)));
  EXPECT_EQ(service.processLog(), before);
}

TEST_F(ServiceTest, CommandLineArgumentsMakeNoDifference) {
  Messages withoutArguments;
  {
    // This service lives in its own block because it must be destroyed, and its port freed, before
    // the second one can listen.
    Service service;
    ASSERT_TRUE(service.start());
    withoutArguments = service.logMessages();
  }
  Service service(ServiceOptions{{"--help", "-c", "/nonexistent.conf", "--port=1"}, {}});
  ASSERT_TRUE(service.start());
  // Equal messages include the listening address, so "--port=1" had no effect, and the
  // configuration path, so neither had "-c".
  EXPECT_EQ(service.logMessages(), withoutArguments);
  EXPECT_EQ(fetch("/download/nothing").status, 404);
}

}  // namespace
}  // namespace e2e
