#include "reload_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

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
  lines.push_back("Read " + std::to_string(drivers) + " drivers");
  lines.push_back("Closing previous database connection");
  lines.push_back("Connecting to database: 127.0.0.1");
  lines.push_back("Connected to database");
  return lines;
}

Messages messagesSince(const Service& service, size_t mark) {
  Messages messages = service.logMessages();
  if (mark >= messages.size()) return {};
  return Messages(messages.begin() + static_cast<std::ptrdiff_t>(mark), messages.end());
}

::testing::AssertionResult settle(const Service& service) {
  const std::string line = fileModified(catalogPath(kMarkerName));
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
    : fifoPath_("/opt/naj/gate-" + std::string(entryName) + ".fifo"),
      entryPath_(catalogPath(entryName)) {
  removeFile(fifoPath_);
  if (::mkfifo(fifoPath_.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << fifoPath_ << ": " << std::strerror(errno);
  }
  if (::symlink(fifoPath_.c_str(), entryPath_.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << entryPath_ << ": " << std::strerror(errno);
  }
}

CatalogGate::~CatalogGate() {
  if (writer_ >= 0) ::close(writer_);
}

::testing::AssertionResult CatalogGate::waitForScan(Duration timeout) {
  if (writer_ >= 0) return ::testing::AssertionSuccess();
  auto deadline = Clock::now() + timeout;
  // A non-blocking open of the writing end fails with ENXIO until a reader
  // (the scan, waiting in its own open) is there.
  while ((writer_ = ::open(fifoPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO) {
      return ::testing::AssertionFailure() << "open " << fifoPath_ << ": " << std::strerror(errno);
    }
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "no scan opened " << entryPath_ << " within " << timeout.count() << " ms";
    }
    std::this_thread::sleep_for(2ms);
  }
  ::fcntl(writer_, F_SETFL, 0);  // blocking writes from here on
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CatalogGate::feed(std::string_view content, Duration timeout) {
  if (auto waited = waitForScan(timeout); !waited) return waited;
  while (!content.empty()) {
    ssize_t written = ::write(writer_, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(writer_);
      writer_ = -1;
      return ::testing::AssertionFailure() << "write " << fifoPath_ << ": " << std::strerror(error);
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  // A fresh FIFO for the next scan, put in place while this scan still waits
  // for the end of its file: the next waitForScan() cannot meet this scan's
  // reading end, and no scan ever finds the path missing.
  std::string fresh = fifoPath_ + ".next";
  removeFile(fresh);
  bool replaced =
      ::mkfifo(fresh.c_str(), 0600) == 0 && ::rename(fresh.c_str(), fifoPath_.c_str()) == 0;
  int error = errno;
  ::close(writer_);  // the scan reads to this end of file
  writer_ = -1;
  if (!replaced) {
    return ::testing::AssertionFailure() << "replace " << fifoPath_ << ": " << std::strerror(error);
  }
  return ::testing::AssertionSuccess();
}

void ReloadTest::SetUp() {
  ServiceTest::SetUp();
  writeFile(catalogPath("a.xml"), catalogXml("a.exe", "A", "1"));
  writeFile(driverPath("a.exe"), "driver a\n");
  writeFile(catalogPath(kMarkerName), "");
}

Messages catalogOfA() { return {addingDriver("A", "1", "a.exe")}; }

}  // namespace e2e
