// The watch loop through the real binary: one reload at a time in the order
// of the writes, also while a reload waits for the database on the loop; the
// start-up's run and a reload meeting only in their database step; the
// kernel's queue overflowing while a reload runs.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "reload_support.h"

namespace e2e {
namespace {

// The process-log messages without the two lines that end the start-up,
// "Serving with N event loops" and "Listerning on"; `listening` gets the
// position the latter had among the others.
Messages withoutListening(const Service& service, size_t* listening) {
  Messages kept;
  *listening = SIZE_MAX;
  for (const std::string& message : service.logMessages()) {
    if (message.starts_with("Listerning on ")) {
      *listening = kept.size();
    } else if (!message.starts_with("Serving with ")) {
      kept.push_back(message);
    }
  }
  return kept;
}

// A reload that waits on the watch loop for the database server's answer
// leaves the writes that come meanwhile in the kernel's queue: each runs its
// own reload after it, in order, and a download is answered meanwhile.
TEST_F(ReloadTest, WritesWhileAReloadWaitsForTheDatabaseRunAfterItInOrder) {
  writeFile(catalogPath("notes.txt"), "");
  Service service;
  ASSERT_TRUE(service.start());
  size_t mark = service.logMessages().size();

  NewConnectionsHeld held;
  appendFile(kConfigPath, "# first\n");
  // The start's line and the reload's.
  ASSERT_TRUE(service.waitForLogCount("Connecting to database: 127.0.0.1", 2));
  appendFile(catalogPath("a.xml"), "\n");
  appendFile(catalogPath("notes.txt"), "not a catalog file");
  Download during = download("a.exe");
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.body, "driver a\n");
  // A loop that took events while a reload waits would log this line now;
  // the wait only gives it the time to show.
  EXPECT_FALSE(service.waitForLogLine(fileModified(catalogPath("notes.txt")), 300ms));
  held.release();

  ASSERT_TRUE(waitForReloads(service, 2));
  ASSERT_TRUE(settle(service));
  Messages expected;
  for (const Messages& part :
       {reloadLines(kConfigPath, catalogOfA(), 1),
        reloadLines(catalogPath("a.xml"), catalogOfA(), 1),
        Messages{fileModified(catalogPath("notes.txt")), fileModified(catalogPath(kMarkerName))}}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(messagesSince(service, mark), expected);
}

// The watches exist before the start-up's run connects: a write that comes
// while that run waits for the server runs its reload at once up to the
// database step, which waits for dbLock until the start-up's run has
// connected, and then replaces that run's pool.
TEST_F(ReloadTest, AWriteDuringTheStartsDatabaseStepReloadsOnceTheStartHasConnected) {
  Service service;
  NewConnectionsHeld held;
  service.launch();
  ASSERT_TRUE(service.waitForLogLine("Connecting to database: 127.0.0.1"));
  appendFile(catalogPath("a.xml"), "\n");
  // The start-up's scan and the reload's.
  ASSERT_TRUE(service.waitForLogCount("Read 1 drivers", 2));
  held.release();
  ASSERT_TRUE(waitForReloads(service, 1));
  ASSERT_TRUE(service.waitForLogLine("Listerning on 127.0.0.1:50502"));
  ASSERT_TRUE(settle(service));

  const std::string loadingConfig = std::string("Loading config: ") + kConfigPath;
  const std::string loadingDrivers = std::string("Loading drivers from ") + kCatalogDir;
  const Messages expected{loadingConfig,
                          loadingDrivers,
                          addingDriver("A", "1", "a.exe"),
                          "Read 1 drivers",
                          "Connecting to database: 127.0.0.1",
                          fileModified(catalogPath("a.xml")),
                          loadingConfig,
                          loadingDrivers,
                          addingDriver("A", "1", "a.exe"),
                          "Read 1 drivers",
                          "Connected to database",
                          "Closing previous database connection",
                          "Connecting to database: 127.0.0.1",
                          "Connected to database",
                          fileModified(catalogPath(kMarkerName))};
  size_t listening = 0;
  EXPECT_EQ(withoutListening(service, &listening), expected);
  // The start listens once its own run has connected; the reload's database
  // lines may come before or after.
  EXPECT_GE(listening, 11u);
  EXPECT_LE(listening, 14u);
}

// Records that do not fit in the kernel's queue while a reload holds the
// loop are lost: the loop logs the overflow once it gets to it, the lost
// write runs no reload, and watching goes on.
TEST_F(ReloadTest, AQueueOverflowDuringAReloadIsLoggedAndLosesItsWrites) {
  int queueLimit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
  // Attribute changes make records but no log line.
  writeFile(catalogPath("a.attr"), "");
  writeFile(catalogPath("b.attr"), "");
  Service service;
  ASSERT_TRUE(service.start());
  CatalogGate gate("gate.xml");
  size_t mark = service.logMessages().size();

  appendFile(catalogPath("a.xml"), "\n");
  ASSERT_TRUE(gate.waitForScan());
  // Alternate files: the kernel merges a record with an identical one queued
  // just before it.
  for (int i = 0; i < queueLimit + 1000; ++i) {
    ASSERT_EQ(::chmod(catalogPath(i % 2 ? "b.attr" : "a.attr").c_str(), 0644), 0);
  }
  appendFile(catalogPath("a.xml"), "\n");  // lost with the overflow
  ASSERT_TRUE(gate.feed(catalogXml("gate.exe", "Gate", "1")));
  ASSERT_TRUE(waitForReloads(service, 1));
  ASSERT_TRUE(settle(service));

  Messages expected =
      reloadLines(catalogPath("a.xml"),
                  {addingDriver("A", "1", "a.exe"), addingDriver("Gate", "1", "gate.exe")}, 2);
  expected.push_back("Error file monitoring: inotify event queue overflowed");
  expected.push_back(fileModified(catalogPath(kMarkerName)));
  EXPECT_EQ(messagesSince(service, mark), expected);
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace e2e
