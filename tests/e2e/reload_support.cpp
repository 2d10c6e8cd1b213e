/*
 * Builds the log lines a reload should leave, waits for the service to log them, and holds a
 * catalog scan inside open() until a test supplies the file. Log checks pair up: a test notes how
 * many messages exist, makes a change, waits by counting lines, then compares what came after its
 * mark. The gate works through fanotify permission events: waitForScan() takes one pending open
 * and keeps its descriptor, and feed() writes through that descriptor, answers the kernel and
 * clears it for the next scan.
 */
#include "reload_support.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Counts messages, not occurrences: a message holding the text twice adds 1.
size_t countContaining(const Messages& messages, std::string_view text) {
  size_t count = 0;
  for (const std::string& message : messages) count += message.find(text) != std::string::npos;
  return count;
}

}  // namespace

std::string catalogPath(std::string_view name) { return kCatalogDir + std::string(name); }
std::string driverPath(std::string_view name) { return kDriverDir + std::string(name); }

std::string fileModified(std::string_view path) { return "File modified: " + std::string(path); }

std::string addingDriver(std::string_view name, std::string_view version, std::string_view file) {
  return "Adding driver " + std::string(name) + ", version " + std::string(version) + ", file " +
         std::string(file);
}

Messages reloadLines(std::string_view path, const Messages& catalogLines, int drivers) {
  Messages lines{fileModified(path), std::string("Loading config: ") + kConfigPath,
                 std::string("Loading drivers from ") + kCatalogDir};
  lines.insert(lines.end(), catalogLines.begin(), catalogLines.end());
  // The wording stays plural for one driver, "Read 1 drivers", because tests compare whole lines.
  lines.push_back("Read " + std::to_string(drivers) + " drivers");
  lines.push_back("Closing previous database connection");
  lines.push_back("Connecting to database: 127.0.0.1");
  lines.push_back("Connected to database");
  return lines;
}

Messages messagesSince(const Service& service, size_t mark) {
  Messages messages = service.logMessages();
  // A mark at or past the end gives an empty list and keeps the iterator arithmetic in range; mark
  // 5 of 8 messages gives the last three.
  if (mark >= messages.size()) return {};
  return Messages(messages.begin() + static_cast<std::ptrdiff_t>(mark), messages.end());
}

::testing::AssertionResult settle(const Service& service) {
  const std::string line = fileModified(catalogPath(kMarkerName));
  // Counted before the write, so lines from earlier calls cannot satisfy the wait: with two
  // already logged, it waits for a third.
  size_t seen = countContaining(service.logMessages(), line);
  appendFile(catalogPath(kMarkerName), "x");
  return service.waitForLogCount(line, seen + 1, 20s);
}

::testing::AssertionResult waitForReloads(const Service& service, size_t count, Duration timeout) {
  return service.waitForLogCount("Connected to database", count + 1, timeout);
}

Download download(std::string_view name) {
  Answer answer = fetch("/download/driver/" + std::string(name));
  return Download{answer.status, answer.body};
}

CatalogGate::CatalogGate(std::string_view entryName)
    : filePath_("/opt/naj/gate-" + std::string(entryName)), entryPath_(catalogPath(entryName)) {
  // The file must exist before it can be marked, and this open comes before the mark, so the test
  // does not block on its own gate. The link comes last, so a scan cannot reach the file
  // unguarded.
  writeFile(filePath_, "");
  // Permission events need a content class group. Nonblocking reads let waitForScan() keep its
  // deadline, and O_RDWR makes the event descriptors writable for feed().
  fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                              O_RDWR | O_LARGEFILE | O_CLOEXEC);
  if (fanotify_ < 0) {
    ADD_FAILURE() << "fanotify_init: " << std::strerror(errno);
  } else if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, filePath_.c_str()) !=
             0) {
    ADD_FAILURE() << "fanotify_mark " << filePath_ << ": " << std::strerror(errno);
  }
  if (::symlink(filePath_.c_str(), entryPath_.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << entryPath_ << ": " << std::strerror(errno);
  }
}

CatalogGate::~CatalogGate() {
  // Closing the group lets every open that still waits go on.
  if (waitingOpen_ >= 0) ::close(waitingOpen_);
  if (fanotify_ >= 0) ::close(fanotify_);
}

::testing::AssertionResult CatalogGate::waitForScan(Duration timeout) {
  if (waitingOpen_ >= 0) return ::testing::AssertionSuccess();
  if (fanotify_ < 0) return ::testing::AssertionFailure() << "no fanotify group";
  auto deadline = Clock::now() + timeout;
  for (;;) {
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t length = ::read(fanotify_, buffer, sizeof buffer);
    // EAGAIN and EINTR only mean nothing was read yet; the negative length skips the event loop
    // and polling goes on.
    if (length < 0 && errno != EAGAIN && errno != EINTR) {
      return ::testing::AssertionFailure() << "read fanotify: " << std::strerror(errno);
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; length > 0 && FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      if (event->fd < 0) continue;
      // Holds one open at a time; a second one in the same batch is allowed at once.
      if ((event->mask & FAN_OPEN_PERM) != 0 && waitingOpen_ < 0) {
        waitingOpen_ = event->fd;
        continue;
      }
      fanotify_response allow{event->fd, FAN_ALLOW};
      if (::write(fanotify_, &allow, sizeof allow) != sizeof allow) {
        ADD_FAILURE() << "fanotify response: " << std::strerror(errno);
      }
      ::close(event->fd);
    }
    if (waitingOpen_ >= 0) return ::testing::AssertionSuccess();
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "no scan opened " << entryPath_ << " within " << timeout.count() << " ms";
    }
    std::this_thread::sleep_for(2ms);
  }
}

::testing::AssertionResult CatalogGate::feed(std::string_view content, Duration timeout) {
  if (auto waited = waitForScan(timeout); !waited) return waited;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // Truncating first matters when content shrinks: 200 bytes over an earlier 300 would otherwise
  // keep the last 100. A failed write still falls through to the response, so the scan is not left
  // blocked.
  if (::ftruncate(waitingOpen_, 0) != 0 || ::pwrite(waitingOpen_, content.data(), content.size(),
                                                    0) != static_cast<ssize_t>(content.size())) {
    result = ::testing::AssertionFailure() << "write " << filePath_ << ": " << std::strerror(errno);
  }
  // The response identifies the open by its descriptor number, so it must go out before the close.
  fanotify_response allow{waitingOpen_, FAN_ALLOW};
  if (::write(fanotify_, &allow, sizeof allow) != sizeof allow) {
    result = ::testing::AssertionFailure() << "fanotify response: " << std::strerror(errno);
  }
  ::close(waitingOpen_);
  waitingOpen_ = -1;
  return result;
}

void ReloadTest::SetUp() {
  ServiceTest::SetUp();
  writeFile(catalogPath("a.xml"), catalogXml("a.exe", "A", "1"));
  writeFile(driverPath("a.exe"), "driver a\n");
  writeFile(catalogPath(kMarkerName), "");
}

Messages catalogOfA() { return {addingDriver("A", "1", "a.exe")}; }

}  // namespace e2e
