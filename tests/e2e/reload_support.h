#pragma once

// Helpers of the reload and change-watching cases: the log lines of one
// reload, a barrier that proves every earlier change has been handled, and a
// catalog file whose content the test hands over while a scan waits for it.

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace e2e {

using Messages = std::vector<std::string>;

// kCatalogDir + name, kDriverDir + name.
std::string catalogPath(std::string_view name);
std::string driverPath(std::string_view name);

// The catalog entry that settle() writes to; it must exist before the service
// starts (ReloadTest creates it).
inline constexpr char kMarkerName[] = "marker.txt";

// "File modified: <path>".
std::string fileModified(std::string_view path);

// The lines of one whole reload started by a write to `path`: the File
// modified line, the configuration and scan lines (with `catalogLines`
// between "Loading drivers from" and "Read <drivers> drivers") and the
// connection lines of a service that already has a pool.
Messages reloadLines(std::string_view path, const Messages& catalogLines, int drivers);

// "Adding driver <name>, version <version>, file <file>".
std::string addingDriver(std::string_view name, std::string_view version, std::string_view file);

// The process-log messages logged after the first `mark` messages.
Messages messagesSince(const Service& service, size_t mark);

// One write to the marker file, then waits for its File modified line. The
// watch loop takes changes one at a time and in order, awaiting each
// reload, so once that line is in the log every change made before it has
// been handled: whatever it caused is logged before the marker's line.
::testing::AssertionResult settle(const Service& service);

// Waits until `count` reloads after the start have connected (the start's
// own "Connected to database" is not counted).
::testing::AssertionResult waitForReloads(const Service& service, size_t count,
                                          Duration timeout = 20s);

// Status and body of a GET for /download/driver/<name> on a new connection.
struct Download {
  int status = 0;
  std::string body;
};
Download download(std::string_view name);

// A catalog entry that is a symbolic link to a regular file outside the
// catalog directory, guarded by a fanotify permission mark: a scan that
// reaches it waits in open() until the test has written the file's content
// for it and lets the open go on. Each scan's open is a gate of its own, so
// content fed to one scan never reaches another. The content is written
// through the event's descriptor, which makes no event that the service
// watches. (The service reads only regular files and never blocks on one, so
// a FIFO cannot hold a scan.) Needs CAP_SYS_ADMIN.
class CatalogGate {
 public:
  // Makes the guarded file and links catalog entry `entryName` to it (an
  // IN_CREATE, which runs no reload).
  explicit CatalogGate(std::string_view entryName);
  ~CatalogGate();
  CatalogGate(const CatalogGate&) = delete;
  CatalogGate& operator=(const CatalogGate&) = delete;

  // Waits until a scan has opened the entry; the scan then waits for the
  // content.
  ::testing::AssertionResult waitForScan(Duration timeout = 20s);
  // Gives the waiting scan `content` as the whole file and lets it go on
  // (waits for a scan first when waitForScan() was not called).
  ::testing::AssertionResult feed(std::string_view content, Duration timeout = 20s);

 private:
  std::string filePath_;
  std::string entryPath_;
  int fanotify_ = -1;
  int waitingOpen_ = -1;  // the event's descriptor of the scan held in open()
};

// The fixture of the reload cases: ServiceTest's ground plus catalog file
// a.xml listing a.exe (display name A, version 1) with that driver file, and
// the marker file of settle().
class ReloadTest : public ServiceTest {
 protected:
  void SetUp() override;
};

// The lines that the catalog of ReloadTest adds to a scan.
Messages catalogOfA();

}  // namespace e2e
