// The certificate route's use of the shared database under load: a burst of
// requests against a server with few connection slots, a reload that closes
// the pool while requests wait for a connection, and a fault on the watch
// loop's thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "reload_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The service's bound on open database connections.
const size_t kBound = 8;
const std::string kCertificateBody = std::string("SOAP_URI: https://") + kSampleInviteUrl +
                                     "/axis/services/IHostRegistrationService\n" +
                                     kSampleCertificate;
const char kCertificateError[] = "Error retrieving certificate information\n";
const char kRetrievalPrefix[] = "Error retrieving certificate information: ";

// Sockets of process `pid` connected (or connecting) to the database port.
size_t databaseSockets(pid_t pid) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // Remote port 5432 (hex 1538); established or still connecting.
    if (remote.ends_with(":1538") && (state == "01" || state == "02")) inodes.insert(inode);
  }
  size_t count = 0;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    char target[128];
    std::string path = fdDir + "/" + entry->d_name;
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string link(target, static_cast<size_t>(length));
    if (link.starts_with("socket:[") && inodes.count(link.substr(8, link.size() - 9))) ++count;
  }
  ::closedir(dir);
  return count;
}

// A connection made and written by hand, so that many requests can go out
// at once and each answer's arrival is seen.
struct RawRequest {
  int fd = -1;
  std::string received;
  std::optional<Answer> answer;
  Clock::duration took{};
};

int connectToService() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one certificate request on each connection as fast as possible,
// then collects every answer (or gives up after `timeout`).
void sendAllAndCollect(std::vector<RawRequest>& requests, Duration timeout) {
  const std::string text = requestText("GET", "/download/mgrcert", "Connection: close\r\n");
  Clock::time_point start = Clock::now();
  for (RawRequest& request : requests) {
    ASSERT_EQ(::send(request.fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  size_t open = requests.size();
  while (open > 0 && Clock::now() - start < timeout) {
    std::vector<pollfd> entries;
    std::vector<RawRequest*> owners;
    for (RawRequest& request : requests) {
      if (request.answer) continue;
      entries.push_back({request.fd, POLLIN, 0});
      owners.push_back(&request);
    }
    if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      RawRequest& request = *owners[i];
      char buffer[4096];
      ssize_t count = ::recv(request.fd, buffer, sizeof buffer, 0);
      if (count > 0) request.received.append(buffer, static_cast<size_t>(count));
      Answer answer;
      if (parseAnswer(request.received, false, count <= 0, &answer) > 0 || count <= 0) {
        request.answer = answer;
        request.took = Clock::now() - start;
        --open;
      }
    }
  }
}

TEST_F(ServiceTest, ABurstLeavesTheSharedServerRoomForOthers) {
  // A server with few slots: 40, three of them kept for superusers.
  runSql("ALTER SYSTEM SET max_connections = 40");
  stopDatabase();
  startDatabase();
  ASSERT_EQ(runSql("SHOW max_connections"), "40\n");

  Service service;
  ASSERT_TRUE(service.start());
  const size_t burst = 150;
  std::vector<RawRequest> requests(burst);
  for (RawRequest& request : requests) {
    request.fd = connectToService();
    ASSERT_GE(request.fd, 0);
  }

  std::atomic<bool> done{false};
  size_t peak = 0;
  std::thread watch([&] {
    while (!done) peak = std::max(peak, databaseSockets(service.pid()));
  });
  // Another role of the shared server logs in again and again during the
  // burst; every login must succeed.
  std::atomic<int> bystanderLogins{0};
  std::vector<std::string> bystanderFailures;
  std::thread bystander([&] {
    while (!done) {
      CommandResult login =
          runCommand({"psql", "-X", "-q", "-A", "-t", "-c", "select 'in'",
                      "host=127.0.0.1 port=5432 dbname=naj user=naj_md5 sslmode=require"},
                     {"PGPASSWORD=md5-secret"});
      if (login.exitCode() == 0 && login.out == "in\n") {
        ++bystanderLogins;
      } else {
        bystanderFailures.push_back(login.err);
      }
    }
  });
  sendAllAndCollect(requests, 20s);
  done = true;
  watch.join();
  bystander.join();

  int ok = 0;
  int failed = 0;
  Clock::duration slowest{};
  for (RawRequest& request : requests) {
    ::close(request.fd);
    ASSERT_TRUE(request.answer) << "a request got no answer";
    slowest = std::max(slowest, request.took);
    if (request.answer->status == 200 && request.answer->body == kCertificateBody) {
      ++ok;
    } else {
      EXPECT_EQ(request.answer->status, 500);
      EXPECT_EQ(request.answer->body, kCertificateError);
      ++failed;
    }
  }
  // A request fails only by its limit, waiting for a connection.
  int limitFailures = 0;
  for (const std::string& message : service.logMessages()) {
    if (!message.starts_with(kRetrievalPrefix)) continue;
    EXPECT_EQ(message.substr(sizeof kRetrievalPrefix - 1), "context deadline exceeded");
    ++limitFailures;
  }
  EXPECT_EQ(limitFailures, failed);
  EXPECT_LE(peak, kBound) << "open database connections of the service";
  EXPECT_GT(peak, 0u) << "the watch saw no database connection at all";
  EXPECT_EQ(bystanderFailures, std::vector<std::string>{});
  EXPECT_GT(bystanderLogins.load(), 0);
  // A request answers at its limit of 1 s; the rest is scheduling on a busy
  // machine, so only a hang shows here.
  EXPECT_LT(slowest, 5s);
  std::printf(
      "burst of %zu: %d answered 200, %d answered 500, slowest %lld ms, peak %zu open "
      "database connections, %d bystander logins\n",
      burst, ok, failed,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
      peak, bystanderLogins.load());
  ::fflush(stdout);
}

// Every connection of the pool runs a statement that waits for a lock, and
// two more requests wait for a connection. A reload closes that pool: the
// two have sent nothing yet, so they run on the new pool instead of failing
// with "sql: database is closed". (Everything here must happen within the
// requests' 1 s limit, so the test waits only on cheap signs: the service's
// sockets and its log.)
TEST_F(ReloadTest, RequestsWaitingForAConnectionMoveToTheNewPool) {
  Service service;
  ASSERT_TRUE(service.start());
  TableLock lock;
  ASSERT_TRUE(lock.held());
  ASSERT_TRUE(eventually([] {
    return runSql(
               "select count(*) from pg_locks where relation = "
               "'naj_config.globaloptions'::regclass and granted") != "0\n";
  }));

  std::vector<RawRequest> requests(kBound + 2);
  for (RawRequest& request : requests) {
    request.fd = connectToService();
    ASSERT_GE(request.fd, 0);
  }
  size_t mark = service.logMessages().size();
  std::atomic<size_t> peak{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) peak = std::max(peak.load(), databaseSockets(service.pid()));
  });
  std::thread clients([&] { sendAllAndCollect(requests, 20s); });
  // All slots of the pool taken: the other two requests wait in its queue.
  bool full = eventually([&] { return peak >= kBound; });
  appendFile(kConfigPath, "# reload\n");
  bool reloaded = waitForReloads(service, 1);
  // The two then connect anew; the old pool's eight still wait for the lock.
  bool moved = eventually([&] { return peak >= kBound + 2; }, 2s);
  lock.release();
  clients.join();
  done = true;
  watch.join();
  ASSERT_TRUE(full) << "the pool never had all its connections open";
  ASSERT_TRUE(reloaded);

  // On a quiet machine every answer is 200. A busy one can make the whole
  // scene outlast the 1 s limit; then requests fail by the limit, which is
  // allowed, but never because their pool was closed.
  int ok = 0;
  for (RawRequest& request : requests) {
    ::close(request.fd);
    ASSERT_TRUE(request.answer);
    if (request.answer->status == 200) {
      EXPECT_EQ(request.answer->body, kCertificateBody);
      ++ok;
    } else {
      EXPECT_EQ(request.answer->status, 500);
    }
  }
  int limitFailures = 0;
  for (const std::string& message : messagesSince(service, mark)) {
    if (!message.starts_with(kRetrievalPrefix)) continue;
    std::string cause = message.substr(sizeof kRetrievalPrefix - 1);
    EXPECT_TRUE(cause == "context deadline exceeded" ||
                cause.find("(SQLSTATE 57014)") != std::string::npos)
        << message;
    ++limitFailures;
  }
  EXPECT_EQ(ok + limitFailures, static_cast<int>(requests.size()));
  std::printf(
      "reload swap: %d of %zu answered 200, %d failed by the limit; the waiting requests "
      "%s on the new pool\n",
      ok, requests.size(), limitFailures, moved ? "connected" : "were not seen connecting");
  ::fflush(stdout);
}

// A fault that escapes a reload on the watch loop's thread (here: memory
// runs out while a huge configuration file is read) ends the process like a
// failed reload, with status 1, not by abort.
TEST_F(ServiceTest, AFaultOnTheWatchLoopEndsTheProcessAsAFailedReload) {
  Service service;
  ASSERT_TRUE(service.start());
  // The limit is measured once every loop has started: a thread's first
  // allocation reserves a malloc arena of 64 MiB of address space, so a loop
  // that starts under the limit cannot have one, and its start would meet
  // the exhausted memory of the reload instead.
  const pid_t pid = service.pid();
  ASSERT_TRUE(eventually([&] { return loopsWaitForEvents(pid, loopsOfAServiceStartedHere()); }))
      << "the service's loops did not all start; process log:\n"
      << service.processLog();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long long kilobytes = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) kilobytes = std::stoll(line.substr(7));
  }
  ASSERT_GT(kilobytes, 0);
  const long long limit = (kilobytes + 16 * 1024) * 1024;
  CommandResult tighten =
      runCommand({"prlimit", "--pid", std::to_string(pid), "--as=" + std::to_string(limit) + ":"});
  ASSERT_EQ(tighten.exitCode(), 0) << tighten.err;

  appendFile(kConfigPath, "# " + std::string(64 << 20, 'x') + "\n");
  ASSERT_TRUE(service.waitForExit(exitedWith(1)));
  Messages messages = service.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Failed to reload config: std::bad_alloc");
}

}  // namespace
}  // namespace e2e
