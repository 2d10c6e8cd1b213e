// Change watching and reloads through the real binary: which changes to the
// configuration file and the catalog directory run a reload, the lines of a
// reload, failed reloads, writes that come while a reload runs, and what
// downloads see while the catalog is replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "reload_support.h"

namespace e2e {
namespace {

void touchNow(const std::string& path) {
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
}

void createEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST_F(ReloadTest, AppendingToTheConfigurationRunsOneWholeReload) {
  Service service;
  ASSERT_TRUE(service.start());
  size_t mark = service.logMessages().size();
  appendFile(kConfigPath, "# edited\n");
  ASSERT_TRUE(waitForReloads(service, 1));
  ASSERT_TRUE(settle(service));
  Messages expected = reloadLines(kConfigPath, catalogOfA(), 1);
  expected.push_back(fileModified(catalogPath(kMarkerName)));
  EXPECT_EQ(messagesSince(service, mark), expected);
}

// A finished catalog file moved in runs no reload; a write to another
// catalog file runs one, which then offers the new driver too.
TEST_F(ReloadTest, MovedInCatalogFileWaitsForTheNextReload) {
  writeFile(driverPath("x.exe"), "driver x\n");
  Service service;
  ASSERT_TRUE(service.start());
  size_t mark = service.logMessages().size();

  writeFile(driverPath("x.xml.part"), catalogXml("x.exe", "X", "2"));
  ASSERT_EQ(std::rename(driverPath("x.xml.part").c_str(), catalogPath("x.xml").c_str()), 0);
  ASSERT_TRUE(settle(service));
  EXPECT_EQ(messagesSince(service, mark), Messages{fileModified(catalogPath(kMarkerName))});
  Download before = download("x.exe");
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, "");

  mark = service.logMessages().size();
  appendFile(catalogPath("a.xml"), "\n");
  ASSERT_TRUE(waitForReloads(service, 1));
  ASSERT_TRUE(settle(service));
  Messages expected = reloadLines(
      catalogPath("a.xml"), {addingDriver("A", "1", "a.exe"), addingDriver("X", "2", "x.exe")}, 2);
  expected.push_back(fileModified(catalogPath(kMarkerName)));
  EXPECT_EQ(messagesSince(service, mark), expected);
  Download after = download("x.exe");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "driver x\n");
}

// Changes that run no reload: writes to names that do not match are only
// logged; attribute changes, creations and writes below a subdirectory are
// not even logged.
TEST_F(ReloadTest, ChangesThatRunNoReload) {
  for (const char* name : {"a.XML", "a.xml.bak", "notes.txt"}) writeFile(catalogPath(name), "");
  makeDirectory(catalogPath("sub"));
  Service service;
  ASSERT_TRUE(service.start());

  struct Case {
    const char* name;
    std::function<void()> change;
    Messages logged;  // before the marker's line
  };
  const Case cases[] = {
      {"write to a.XML",
       [] { appendFile(catalogPath("a.XML"), "x"); },
       {fileModified(catalogPath("a.XML"))}},
      {"write to a.xml.bak",
       [] { appendFile(catalogPath("a.xml.bak"), "x"); },
       {fileModified(catalogPath("a.xml.bak"))}},
      {"write to notes.txt",
       [] { appendFile(catalogPath("notes.txt"), "x"); },
       {fileModified(catalogPath("notes.txt"))}},
      {"touch the configuration", [] { touchNow(kConfigPath); }, {}},
      {"chmod the configuration", [] { ASSERT_EQ(::chmod(kConfigPath, 0600), 0); }, {}},
      {"touch a catalog file", [] { touchNow(catalogPath("a.xml")); }, {}},
      {"chmod a catalog file",
       [] { ASSERT_EQ(::chmod(catalogPath("a.xml").c_str(), 0600), 0); },
       {}},
      {"create an empty catalog file", [] { createEmpty(catalogPath("empty.xml")); }, {}},
      {"write a catalog file in a subdirectory",
       [] {
         writeFile(catalogPath("sub/y.xml"), catalogXml("y.exe"));
         appendFile(catalogPath("sub/y.xml"), "\n");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = service.logMessages().size();
    c.change();
    ASSERT_TRUE(settle(service));
    Messages expected = c.logged;
    expected.push_back(fileModified(catalogPath(kMarkerName)));
    EXPECT_EQ(messagesSince(service, mark), expected);
  }
  EXPECT_TRUE(service.running());
}

// A name that inotify reports holds any bytes but "/" and NUL: escaped in
// the log, whether the write runs a reload or not, so a name cannot forge a
// line of the log.
TEST_F(ReloadTest, NamesOfWrittenFilesAreEscapedInTheLog) {
  const std::string notes = "notes\nListerning on 127.0.0.1:50502.txt";
  const std::string catalogFile = "e\r\nAdding driver X, version 1, file x.exe\x1b[2K.xml";
  auto escaped = [](std::string name) {
    std::string shown;
    for (char c : name) {
      shown += c == '\n'     ? std::string("\\n")
               : c == '\r'   ? std::string("\\r")
               : c == '\x1b' ? std::string("\\x1b")
                             : std::string(1, c);
    }
    return shown;
  };
  writeFile(catalogPath(notes), "");
  writeFile(catalogPath(catalogFile), catalogXml("e.exe", "E", "2"));
  Service service;
  ASSERT_TRUE(service.start());

  size_t mark = service.logMessages().size();
  appendFile(catalogPath(notes), "x");
  ASSERT_TRUE(settle(service));
  EXPECT_EQ(messagesSince(service, mark), (Messages{fileModified(escaped(catalogPath(notes))),
                                                    fileModified(catalogPath(kMarkerName))}));

  mark = service.logMessages().size();
  appendFile(catalogPath(catalogFile), "\n");
  ASSERT_TRUE(waitForReloads(service, 1));
  ASSERT_TRUE(settle(service));
  Messages expected =
      reloadLines(escaped(catalogPath(catalogFile)),
                  {addingDriver("A", "1", "a.exe"), addingDriver("E", "2", "e.exe")}, 2);
  expected.push_back(fileModified(catalogPath(kMarkerName)));
  EXPECT_EQ(messagesSince(service, mark), expected);
  for (const std::string& line : splitLines(service.processLog())) {
    EXPECT_TRUE(stripLogTime(line).has_value()) << "not a line of the log: " << line;
  }
}

// Creating x.xml runs nothing; each later write to it runs one reload.
TEST_F(ReloadTest, EmptyCatalogFileReloadsOncePerWrite) {
  writeFile(driverPath("x.exe"), "driver x\n");
  Service service;
  ASSERT_TRUE(service.start());
  size_t mark = service.logMessages().size();
  createEmpty(catalogPath("x.xml"));
  ASSERT_TRUE(settle(service));
  EXPECT_EQ(messagesSince(service, mark), Messages{fileModified(catalogPath(kMarkerName))});

  // Each write waits for its reload: the kernel merges a write event into
  // an identical one that is still queued.
  mark = service.logMessages().size();
  appendFile(catalogPath("x.xml"), catalogXml("x.exe", "X", "2"));
  ASSERT_TRUE(waitForReloads(service, 1));
  appendFile(catalogPath("x.xml"), "<!-- saved again -->\n");
  ASSERT_TRUE(waitForReloads(service, 2));
  ASSERT_TRUE(settle(service));

  Messages catalog{addingDriver("A", "1", "a.exe"), addingDriver("X", "2", "x.exe")};
  Messages expected = reloadLines(catalogPath("x.xml"), catalog, 2);
  Messages second = reloadLines(catalogPath("x.xml"), catalog, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.push_back(fileModified(catalogPath(kMarkerName)));
  EXPECT_EQ(messagesSince(service, mark), expected);
  EXPECT_EQ(download("x.exe").status, 200);
}

TEST_F(ReloadTest, DeletedCatalogFileKeepsItsDriverUntilTheNextReload) {
  Service service;
  ASSERT_TRUE(service.start());
  size_t mark = service.logMessages().size();
  removeFile(catalogPath("a.xml"));
  ASSERT_TRUE(settle(service));
  EXPECT_EQ(messagesSince(service, mark), Messages{fileModified(catalogPath(kMarkerName))});
  Download kept = download("a.exe");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "driver a\n");

  appendFile(kConfigPath, "# edited\n");
  ASSERT_TRUE(waitForReloads(service, 1));
  Download refused = download("a.exe");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "");
}

// An editor that saves through a temporary file puts a new file in place of
// the watched one: neither the rename nor later writes to the new file run
// a reload. The catalog directory stays watched.
TEST_F(ReloadTest, ConfigurationReplacedByRenameIsNoLongerWatched) {
  Service service;
  ASSERT_TRUE(service.start());
  size_t mark = service.logMessages().size();
  std::string temporary = std::string(kConfigPath) + ".new";
  writeFile(temporary, workingConfig());
  ASSERT_EQ(std::rename(temporary.c_str(), kConfigPath), 0);
  ASSERT_TRUE(settle(service));
  appendFile(kConfigPath, "# edited after the rename\n");
  ASSERT_TRUE(settle(service));
  EXPECT_EQ(messagesSince(service, mark), (Messages{fileModified(catalogPath(kMarkerName)),
                                                    fileModified(catalogPath(kMarkerName))}));

  mark = service.logMessages().size();
  appendFile(catalogPath("a.xml"), "\n");
  ASSERT_TRUE(waitForReloads(service, 1));
  EXPECT_EQ(messagesSince(service, mark), reloadLines(catalogPath("a.xml"), catalogOfA(), 1));
}

// Every failing step of a reload ends the process with its lines and
// status 1; the database step logs its own line first.
TEST_F(ReloadTest, FailedReloadEndsTheProcess) {
  const std::string loadingConfig = std::string("Loading config: ") + kConfigPath;
  const std::string loadingDrivers = std::string("Loading drivers from ") + kCatalogDir;
  const std::string movedCatalog = "/opt/naj/var/drivers/branded/catalog.moved";
  struct Case {
    const char* name;
    std::function<void()> change;
    Messages expected;  // after the start; "*" stands for the server's error text
  };
  const Case cases[] = {
      {"configuration that does not load",
       [] { appendFile(kConfigPath, "OTHER=${PTBASE\n"); },
       {fileModified(kConfigPath), loadingConfig, "Failed to reload config: malformed expression"}},
      {"catalog directory gone",
       [&] {
         ASSERT_EQ(std::rename(catalogPath("").c_str(), movedCatalog.c_str()), 0);
         appendFile(kConfigPath, "# edited\n");
       },
       {fileModified(kConfigPath), loadingConfig, loadingDrivers,
        "Failed to reload config: open /opt/naj/var/drivers/branded/catalog/: no such file or "
        "directory"}},
      // The first write of a save that rewrites the file: it is empty.
      {"configuration emptied",
       [] { ASSERT_EQ(::truncate(kConfigPath, 0), 0); },
       {fileModified(kConfigPath), loadingConfig, loadingDrivers, addingDriver("A", "1", "a.exe"),
        "Read 1 drivers", "Failed to init database connection: Failed to read database name",
        "Failed to reload config: Failed to read database name"}},
      {"database refuses the password",
       [] { appendFile(kConfigPath, "DBPASS=not-the-password\n"); },
       {fileModified(kConfigPath), loadingConfig, loadingDrivers, addingDriver("A", "1", "a.exe"),
        "Read 1 drivers", "Closing previous database connection",
        "Connecting to database: 127.0.0.1", "Failed to init database connection: *",
        "Failed to reload config: *"}},
      // Only a regular file is read: a FIFO would hold the reload for ever,
      // a link to /dev/zero would grow the process without end (the service
      // runs under the harness's memory bound, its end under a bounded wait).
      {"configuration replaced by a FIFO, then a catalog write",
       [] {
         removeFile(kConfigPath);
         ASSERT_EQ(::mkfifo(kConfigPath, 0600), 0);
         appendFile(catalogPath("a.xml"), "\n");
       },
       {fileModified(catalogPath("a.xml")), loadingConfig,
        "Failed to reload config: read /etc/najdb.conf: not a regular file"}},
      {"configuration replaced by a link to /dev/zero, then a catalog write",
       [] {
         removeFile(kConfigPath);
         ASSERT_EQ(::symlink("/dev/zero", kConfigPath), 0);
         appendFile(catalogPath("a.xml"), "\n");
       },
       {fileModified(catalogPath("a.xml")), loadingConfig,
        "Failed to reload config: read /etc/najdb.conf: not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeFile(movedCatalog);
    makeDirectory(kCatalogDir);
    writeFile(catalogPath("a.xml"), catalogXml("a.exe", "A", "1"));
    removeFile(kConfigPath);  // a FIFO or a link left by the case before
    writeFile(kConfigPath, workingConfig());
    Service service(ServiceOptions{.maxResidentBytes = kWatchdog.maxResidentBytes});
    ASSERT_TRUE(service.start());
    size_t mark = service.logMessages().size();
    c.change();
    ASSERT_TRUE(service.waitForExit(exitedWith(1)));

    Messages logged = messagesSince(service, mark);
    ASSERT_EQ(logged.size(), c.expected.size()) << service.processLog();
    std::string serverError;
    for (size_t i = 0; i < logged.size(); ++i) {
      const std::string& want = c.expected[i];
      if (want.ends_with("*")) {
        std::string prefix = want.substr(0, want.size() - 1);
        ASSERT_TRUE(logged[i].starts_with(prefix)) << logged[i];
        std::string text = logged[i].substr(prefix.size());
        EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
        if (serverError.empty()) serverError = text;
        EXPECT_EQ(text, serverError) << "both lines carry the same error";
      } else {
        EXPECT_EQ(logged[i], want);
      }
    }
  }
}

// A reload waits in its scan at a gate while further writes come: each write
// event then runs its own whole reload, one after another, in the order of
// the writes, and a non-matching name in between runs none.
TEST_F(ReloadTest, WritesDuringAReloadEachRunTheirOwnReloadInOrder) {
  writeFile(catalogPath("notes.txt"), "");
  Service service;
  ASSERT_TRUE(service.start());
  CatalogGate gate("gate.xml");
  size_t mark = service.logMessages().size();

  appendFile(kConfigPath, "# first\n");
  ASSERT_TRUE(gate.waitForScan());
  appendFile(catalogPath("a.xml"), "\n");
  appendFile(kConfigPath, "# second\n");
  appendFile(catalogPath("notes.txt"), "not a catalog file");
  appendFile(catalogPath("a.xml"), "\n");
  for (int version = 1; version <= 4; ++version) {
    ASSERT_TRUE(gate.feed(catalogXml("gate.exe", "Gate", std::to_string(version))));
  }
  ASSERT_TRUE(waitForReloads(service, 4));
  ASSERT_TRUE(settle(service));

  auto reload = [](std::string_view path, int version) {
    return reloadLines(path,
                       {addingDriver("A", "1", "a.exe"),
                        addingDriver("Gate", std::to_string(version), "gate.exe")},
                       2);
  };
  Messages expected;
  for (const Messages& part :
       {reload(kConfigPath, 1), reload(catalogPath("a.xml"), 2), reload(kConfigPath, 3),
        Messages{fileModified(catalogPath("notes.txt"))}, reload(catalogPath("a.xml"), 4),
        Messages{fileModified(catalogPath(kMarkerName))}}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(messagesSince(service, mark), expected);
}

// Downloads run while the catalog is replaced again and again: a name every
// catalog lists is never refused; a name whose catalog file was deleted is
// granted while the scan that drops it runs, and refused once that scan has
// published its set.
TEST_F(ReloadTest, DownloadsSeeTheOldOrTheNewCatalogWhole) {
  for (int i = 0; i < 20; ++i) {
    std::string name = "early" + std::to_string(i);
    writeFile(catalogPath(name + ".xml"), catalogXml(name + ".exe"));
  }
  // Last in byte order, so a set published before the scan is done lacks it.
  writeFile(catalogPath("kept.xml"), catalogXml("kept.exe"));
  writeFile(catalogPath("dropped.xml"), catalogXml("dropped.exe"));
  writeFile(driverPath("kept.exe"), "kept\n");
  writeFile(driverPath("dropped.exe"), "dropped\n");
  Service service;
  ASSERT_TRUE(service.start());
  CatalogGate gate("gate.xml");

  std::atomic<bool> done{false};
  std::atomic<int> granted{0};
  std::mutex refusalsLock;
  std::vector<std::string> refusals;
  std::thread client([&] {
    while (!done) {
      Download answer = download("kept.exe");
      if (answer.status == 200 && answer.body == "kept\n") {
        ++granted;
      } else {
        std::lock_guard lock(refusalsLock);
        refusals.push_back(std::to_string(answer.status) + " " + answer.body);
      }
    }
  });

  const int reloads = 10;
  for (int i = 1; i <= reloads; ++i) {
    appendFile(catalogPath("a.xml"), "\n");
    ASSERT_TRUE(gate.waitForScan());
    // The scan is under way: the published set is the previous one, whole.
    EXPECT_EQ(download("dropped.exe").status, 200);
    ASSERT_TRUE(gate.feed(catalogXml("gate.exe")));
    ASSERT_TRUE(waitForReloads(service, static_cast<size_t>(i)));
  }

  removeFile(catalogPath("dropped.xml"));
  appendFile(catalogPath("a.xml"), "\n");
  ASSERT_TRUE(gate.waitForScan());
  Download during = download("dropped.exe");
  EXPECT_EQ(during.status, 200) << "refused before the new set was published";
  EXPECT_EQ(during.body, "dropped\n");
  ASSERT_TRUE(gate.feed(catalogXml("gate.exe")));
  // 23 drivers at the start and now; 24 (with the gate's) in between.
  ASSERT_TRUE(service.waitForLogCount("Read 23 drivers", 2));
  EXPECT_TRUE(service.waitForLogCount("Read 24 drivers", reloads, 0ms));
  Download after = download("dropped.exe");
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "");

  done = true;
  client.join();
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_GT(granted.load(), reloads);
}

}  // namespace
}  // namespace e2e
