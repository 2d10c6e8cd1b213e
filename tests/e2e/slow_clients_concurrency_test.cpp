// Clients that read slowly, fast or not at all, that trickle their heads or
// go away mid-answer, and connections that share the service's threads with
// them: what one connection does must not hold up the others. Some cases run
// the service on one core (the first this test may use), where all
// connections share that core and the service's one event loop.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reload_support.h"

namespace e2e {
namespace {

// taskset on the first core this process may run on (the tests run pinned
// to cores of their own, which the service must not leave).
std::vector<std::string> oneCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int first = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &allowed)) ++first;
  }
  return {"taskset", "-c", std::to_string(first)};
}
const std::vector<std::string> kOneCore = oneCore();

// The service run through `prefix` (kOneCore: on one core).
ServiceOptions runThrough(std::vector<std::string> prefix) {
  ServiceOptions options;
  options.prefix = std::move(prefix);
  return options;
}

// Large driver files cost almost nothing: they are sparse files on /opt's
// tmpfs. Their bytes still tell where they are: at every MiB a 16-byte mark
// "@<offset in 14 hex digits>\n", zeros between. Sizes are whole MiB.
constexpr std::uint64_t kMarkEvery = 1 << 20;
constexpr size_t kMarkSize = 16;
constexpr std::uint64_t kLargeSize = 32 * kMarkEvery;   // more than any socket buffers hold
constexpr std::uint64_t kHugeSize = 1024 * kMarkEvery;  // a download that takes a while
constexpr char kSmallBody[] = "a small driver\n";

std::string markAt(std::uint64_t offset) {
  std::string mark = "@";
  for (int shift = 52; shift >= 0; shift -= 4) mark += "0123456789abcdef"[(offset >> shift) & 0xf];
  return mark + "\n";
}

void writeMarkedFile(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
  for (std::uint64_t offset = 0; offset < size; offset += kMarkEvery) {
    std::string mark = markAt(offset);
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(mark.size()));
  }
  ::close(fd);
}

// A sink for Connection::readBytes that compares each piece with the marked
// file from `start` on. Only the reading thread calls it; `received` may be
// watched from others.
class MarkedBody {
 public:
  explicit MarkedBody(std::uint64_t start = 0) : start_(start) {}

  void operator()(std::uint64_t offset, std::string_view piece) {
    std::uint64_t at = start_ + offset;
    expected_.assign(piece.size(), '\0');
    for (std::uint64_t mark = at / kMarkEvery * kMarkEvery; mark < at + piece.size();
         mark += kMarkEvery) {
      std::string text = markAt(mark);
      for (size_t i = 0; i < kMarkSize; ++i) {
        if (mark + i >= at && mark + i < at + piece.size()) expected_[mark + i - at] = text[i];
      }
    }
    if (!firstDifference && piece != expected_) {
      size_t i = 0;
      while (piece[i] == expected_[i]) ++i;
      firstDifference = at + i;
    }
    received += piece.size();
  }

  std::atomic<std::uint64_t> received{0};
  std::optional<std::uint64_t> firstDifference;  // read once the reading has ended

 private:
  std::uint64_t start_;
  std::string expected_;
};

// Reads `count` bytes of a marked body that starts at `start` and says where
// they first differ from the file.
::testing::AssertionResult readMarked(Connection& connection, std::uint64_t start,
                                      std::uint64_t count) {
  MarkedBody body(start);
  if (!connection.readBytes(count, std::ref(body))) {
    return ::testing::AssertionFailure()
           << "the body broke off after " << body.received.load() << " bytes from offset " << start;
  }
  if (body.firstDifference) {
    return ::testing::AssertionFailure() << "the body differs at offset " << *body.firstDifference;
  }
  return ::testing::AssertionSuccess();
}

// Checks the head of a whole-file answer of `size` bytes.
::testing::AssertionResult wholeFileHead(const std::optional<Answer>& head, std::uint64_t size) {
  if (!head) return ::testing::AssertionFailure() << "no answer head";
  if (head->status != 200 || head->header("Content-Length") != std::to_string(size)) {
    return ::testing::AssertionFailure() << "expected 200 with " << size << " bytes:\n"
                                         << head->raw;
  }
  return ::testing::AssertionSuccess();
}

std::string get(std::string_view name) {
  return requestText("GET", "/download/driver/" + std::string(name));
}

// ServiceTest's ground plus the listed drivers small.bin, large.bin (32 MiB)
// and huge.bin (1 GiB).
class SlowClientTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* name : {"small.bin", "large.bin", "huge.bin"}) {
      writeFile(kCatalogDir + std::string(name) + ".xml", catalogXml(name));
    }
    writeFile(kDriverDir + std::string("small.bin"), kSmallBody);
    writeMarkedFile(kDriverDir + std::string("large.bin"), kLargeSize);
    writeMarkedFile(kDriverDir + std::string("huge.bin"), kHugeSize);
  }
};

TEST_F(SlowClientTest, StalledDownloadsHoldUpNoOtherClientAndResumeIntact) {
  struct Placement {
    const char* name;
    std::vector<std::string> prefix;
  };
  const Placement placements[] = {{"on every core", {}}, {"on one core", kOneCore}};
  // More stalled downloads than the machine has cores, so that every thread
  // of the service has some.
  constexpr int kStalled = 64;
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.name);
    Service service(runThrough(placement.prefix));
    ASSERT_TRUE(service.start());

    std::vector<std::unique_ptr<Connection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(std::make_unique<Connection>(ConnectOptions{.receiveBuffer = 4096}));
      stalled.back()->send(get("large.bin"));
    }
    // Every answer has begun, and none can end: the clients read no further.
    for (auto& connection : stalled) ASSERT_TRUE(wholeFileHead(connection->readHead(), kLargeSize));

    for (int i = 0; i < 8; ++i) {
      Answer small = fetch("/download/driver/small.bin");
      EXPECT_EQ(small.status, 200);
      EXPECT_EQ(small.body, kSmallBody);
      Answer head = fetch("/download/driver/large.bin", "HEAD");
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.header("Content-Length"), std::to_string(kLargeSize));
      EXPECT_EQ(head.body, "");
    }

    // Once read again, every stalled download goes on to its end.
    std::vector<std::thread> readers;
    for (auto& connection : stalled) {
      readers.emplace_back([&connection] { EXPECT_TRUE(readMarked(*connection, 0, kLargeSize)); });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_TRUE(service.running());
  }
}

TEST_F(SlowClientTest, FastDownloadLetsAKeptConnectionOnItsCoreBeServed) {
  // One core: the download and the small requests share the service's thread.
  Service service(runThrough(kOneCore));
  ASSERT_TRUE(service.start());

  Connection fast;
  fast.send(get("huge.bin"));
  ASSERT_TRUE(wholeFileHead(fast.readHead(), kHugeSize));
  MarkedBody body;
  std::atomic<bool> downloaded{false};
  std::thread reader([&] {
    fast.readBytes(kHugeSize, std::ref(body));
    downloaded = true;
  });

  constexpr int kRequests = 50;
  Connection kept;
  for (int i = 0; i < kRequests; ++i) {
    kept.send(get("small.bin"));
    std::optional<Answer> answer = kept.readAnswer();
    if (!answer) break;
    EXPECT_EQ(answer->body, kSmallBody) << i;
  }
  bool downloadStillRunning = !downloaded;
  std::uint64_t downloadedSoFar = body.received;
  reader.join();

  EXPECT_TRUE(downloadStillRunning)
      << "the " << kRequests << " small answers were all sent only once the " << kHugeSize
      << "-byte download had ended";
  EXPECT_EQ(body.received.load(), kHugeSize);
  EXPECT_EQ(body.firstDifference, std::nullopt);
  std::printf("%d small answers while %llu of %llu bytes were downloaded\n", kRequests,
              static_cast<unsigned long long>(downloadedSoFar),
              static_cast<unsigned long long>(kHugeSize));
  std::fflush(stdout);
}

// Stops the service (SIGSTOP) and waits until all its threads have stopped,
// so that what clients send meanwhile is all waiting when it goes on.
::testing::AssertionResult stopEveryThread(Service& service) {
  service.signal(SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(service.pid()) + "/task";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool allStopped = true;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "PID (NAME) STATE ...": the name may hold anything but ends at the last ')'.
      size_t close = line.rfind(')');
      allStopped = allStopped && close != std::string::npos && close + 2 < line.size() &&
                   line[close + 2] == 'T';
    }
    if (error) return ::testing::AssertionFailure() << tasks << ": " << error.message();
    if (allStopped) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "the service's threads did not all stop";
}

// "Range: bytes=..." for `count` ranges of `length` bytes, `stride` apart.
std::string rangesHeader(int count, std::uint64_t length, std::uint64_t stride) {
  std::string header = "Range: bytes=";
  for (int i = 0; i < count; ++i) {
    std::uint64_t first = static_cast<std::uint64_t>(i) * stride;
    if (i > 0) header += ",";
    header += std::to_string(first) + "-" + std::to_string(first + length - 1);
  }
  return header + "\r\n";
}

// The answers of one fast client take the loop's turns in shares, counted
// over all it is sent: a client that asks meanwhile is answered before the
// fast one's answers have all ended, whatever they are made of, as beside a
// download of one large file. Both requests reach the service's one loop in
// the same turn (it is stopped while they are sent), and the order of the
// request-log lines, each written as its answer ends, says which ended
// first. The fast client's receive buffer holds all its answers, so its
// socket never fills: only the share can make the loop serve the other.
TEST_F(SlowClientTest, ManyPartAnswersShareTheLoopLikeOneLargeFile) {
  constexpr int kCopiedParts = 2000;  // small parts go out copied, in batches
  constexpr int kFileParts = 64;      // large ones by sendfile, each below a turn's share
  constexpr int kPipelined = 8;
  constexpr std::uint64_t kFilePart = 256 * 1024;
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) {
    pipelined += requestText("GET", "/download/driver/large.bin", rangesHeader(1, kFilePart, 0));
  }
  struct Case {
    const char* name;
    std::string fastRequests;  // sent at once on the fast connection
    int answers;               // the answers they get
    bool newBystander;         // the bystander connects meanwhile (else: a kept connection)
  };
  const Case cases[] = {
      {"copied parts, kept bystander",
       requestText("GET", "/download/driver/large.bin", rangesHeader(kCopiedParts, 8000, 16384)), 1,
       false},
      {"copied parts, new bystander",
       requestText("GET", "/download/driver/large.bin", rangesHeader(kCopiedParts, 8000, 16384)), 1,
       true},
      {"parts sent from the file, kept bystander",
       requestText("GET", "/download/driver/large.bin",
                   rangesHeader(kFileParts, kFilePart, 2 * kFilePart)),
       1, false},
      {"pipelined single ranges, kept bystander", pipelined, kPipelined, false},
  };
  Service service(runThrough(kOneCore));
  ASSERT_TRUE(service.start());
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection fast(ConnectOptions{.forcedReceiveBuffer = 64 << 20});
    Connection kept;
    // Both are answered once, so that both wait in the loop's set.
    for (Connection* connection : {&fast, &kept}) {
      connection->send(get("small.bin"));
      std::optional<Answer> first = connection->readAnswer();
      ASSERT_TRUE(first);
      ASSERT_EQ(first->body, kSmallBody);
    }
    logged += 2;
    ASSERT_TRUE(service.waitForRequestLogLines(logged));

    ASSERT_TRUE(stopEveryThread(service));
    fast.send(c.fastRequests);
    std::unique_ptr<Connection> fresh;
    if (c.newBystander) fresh = std::make_unique<Connection>();
    Connection& bystander = c.newBystander ? *fresh : kept;
    bystander.send(get("small.bin"));
    service.signal(SIGCONT);

    std::optional<Answer> small = bystander.readAnswer();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, kSmallBody);
    for (int i = 0; i < c.answers; ++i) {
      std::optional<Answer> head = fast.readHead();
      ASSERT_TRUE(head);
      ASSERT_EQ(head->status, 206) << head->raw;
      std::uint64_t length = std::stoull(head->header("Content-Length").value_or("0"));
      ASSERT_TRUE(fast.readBytes(length, [](std::uint64_t, std::string_view) {}));
    }
    logged += 1 + static_cast<size_t>(c.answers);
    ASSERT_TRUE(service.waitForRequestLogLines(logged));

    std::vector<std::string> lines = service.requestLogLines();
    std::optional<size_t> bystanderLine;
    std::optional<size_t> lastFastLine;
    for (size_t i = logged - 1 - static_cast<size_t>(c.answers); i < lines.size(); ++i) {
      if (lines[i].find("small.bin HTTP/1.1\" 200") != std::string::npos) bystanderLine = i;
      if (lines[i].find("large.bin HTTP/1.1\" 206") != std::string::npos) lastFastLine = i;
    }
    ASSERT_TRUE(bystanderLine && lastFastLine) << service.requestLog();
    EXPECT_LT(*bystanderLine, *lastFastLine)
        << "the bystander was answered only after all the fast client's answers:\n"
        << service.requestLog();
  }
  EXPECT_TRUE(service.running());
}

// Raises this process's limit of open files (and its hard limit, which root
// may) to at least `count`; the service started afterwards inherits it.
void ensureOpenFileLimit(rlim_t count) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= count) return;
  limit.rlim_cur = count;
  if (limit.rlim_max < count) limit.rlim_max = count;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
}

TEST_F(SlowClientTest, HeadsTrickledByteByByteOnAThousandConnectionsAreEachAnswered) {
  constexpr int kConnections = 1000;
  ensureOpenFileLimit(2 * kConnections + 256);
  Service service;
  ASSERT_TRUE(service.start());

  // Every other connection gets a redirect naming it, so an answer that went
  // to the wrong connection shows.
  auto target = [](int i) {
    return i % 2 == 0 ? "/download/driver/small.bin"
                      : "/download/driver/slow" + std::to_string(i) + "/";
  };
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::string> requests;
  size_t longest = 0;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Connection>(ConnectOptions{.noDelay = true}));
    ASSERT_TRUE(connections.back()->connected());
    requests.push_back(requestText("GET", target(i)));
    longest = std::max(longest, requests.back().size());
  }
  // One byte to each connection in turn, so that every head is incomplete
  // on every connection until the last round.
  for (size_t at = 0; at < longest; ++at) {
    for (int i = 0; i < kConnections; ++i) {
      if (at < requests[i].size()) connections[i]->send(requests[i].substr(at, 1));
    }
  }
  for (int i = 0; i < kConnections; ++i) {
    std::optional<Answer> answer = connections[i]->readAnswer();
    ASSERT_TRUE(answer) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(answer->status, 200) << i;
      EXPECT_EQ(answer->body, kSmallBody) << i;
    } else {
      EXPECT_EQ(answer->status, 301) << i;
      EXPECT_EQ(answer->header("Location"), "/download/driver/slow" + std::to_string(i)) << i;
    }
  }
}

TEST_F(SlowClientTest, ClientGoneMidAnswerIsLoggedAndTheNextOneServed) {
  enum class Ending { kClose, kReset, kHalfCloseAndReadAll };
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case cases[] = {
      {"closes after a little", Ending::kClose},
      {"resets after a little", Ending::kReset},
      {"half-closes after its request and reads it all", Ending::kHalfCloseAndReadAll},
  };
  // One core: the next client is served by the thread the gone one had.
  Service service(runThrough(kOneCore));
  ASSERT_TRUE(service.start());
  const std::string logged = "\"GET /download/driver/large.bin HTTP/1.1\" 200 0";
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    {
      Connection client;
      client.send(get("large.bin"));
      ASSERT_TRUE(wholeFileHead(client.readHead(), kLargeSize));
      switch (c.ending) {
        case Ending::kClose:
        case Ending::kReset:
          ASSERT_TRUE(readMarked(client, 0, 64 * 1024));
          if (c.ending == Ending::kReset) client.reset();
          break;  // the destructor closes
        case Ending::kHalfCloseAndReadAll:
          client.shutdownWrite();
          EXPECT_TRUE(readMarked(client, 0, kLargeSize));
          EXPECT_TRUE(client.closedByPeer());
          break;
      }
    }
    Answer next = fetch("/download/driver/small.bin");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, kSmallBody);
    ASSERT_TRUE(service.waitForRequestLogLines(2 * round));
    size_t downloads = 0;
    for (const std::string& line : service.requestLogLines()) {
      downloads += line.find(logged) != std::string::npos;
    }
    EXPECT_EQ(downloads, round) << service.requestLog();
  }
  EXPECT_TRUE(service.running());
}

// A download that has begun goes on while a reload runs, and to its end
// after a reload has published a catalog without its file; a head begun
// before the reload and ended after it is answered with the new catalog.
TEST_F(ReloadTest, DownloadAndHalfHeadCarryOverAReload) {
  writeFile(catalogPath("large.xml"), catalogXml("large.bin"));
  writeMarkedFile(driverPath("large.bin"), kLargeSize);
  writeFile(driverPath("gate.exe"), "driver gate\n");
  Service service;
  ASSERT_TRUE(service.start(60s));

  Connection download(ConnectOptions{.receiveBuffer = 4096});
  download.send(get("large.bin"));
  ASSERT_TRUE(wholeFileHead(download.readHead(), kLargeSize));
  const std::string request = get("gate.exe");
  Connection halfHead;
  halfHead.send(request.substr(0, request.size() / 2));

  // The write that unlists large.bin starts a reload, which waits in its scan.
  // It is one write in place (the new text is as long as the old): a
  // truncation would be a change of its own.
  CatalogGate gate("gate.xml");
  int fd = ::open(catalogPath("large.xml").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string unlisted = catalogXml("other.bin");
  ASSERT_EQ(::write(fd, unlisted.data(), unlisted.size()), static_cast<ssize_t>(unlisted.size()));
  ::close(fd);
  ASSERT_TRUE(gate.waitForScan());
  const std::uint64_t half = kLargeSize / 2;
  ASSERT_TRUE(readMarked(download, 0, half));
  ASSERT_TRUE(gate.feed(catalogXml("gate.exe")));
  ASSERT_TRUE(waitForReloads(service, 1));
  EXPECT_EQ(fetch("/download/driver/large.bin").status, 404);

  EXPECT_TRUE(readMarked(download, half, kLargeSize - half));
  halfHead.send(request.substr(request.size() / 2));
  std::optional<Answer> answer = halfHead.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "driver gate\n");
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace e2e
