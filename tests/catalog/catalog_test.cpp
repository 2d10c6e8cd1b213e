/*
 * Runs loadDriverCatalog over directories built for the purpose and compares the exact log lines
 * and the published set of driver file names. A test prepares a temporary directory, starts a
 * StderrCapture, runs the scan and then loads the set from a Published<DriverSet>. The capture has
 * to exist before the scan, because the log goes to standard error. A broken catalog file costs
 * only its own entry and one log line, while a directory that cannot be listed fails the whole
 * scan and leaves the earlier set in place.
 */
#include "catalog/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace naj;

namespace fs = std::filesystem;

// The texts go in unescaped, so a caller can pass character references such as "&#10;" and have
// the XML parser decode them.
std::string catalogDocument(const std::string& displayName, const std::string& version,
                            const std::string& filename) {
  return "<brandedDriver><displayName>" + displayName + "</displayName><version>" + version +
         "</version><filename>" + filename + "</filename></brandedDriver>";
}

TEST(LoadDriverCatalog, ReadsCatalogFilesInByteOrderAndLogsEachOutcome) {
  TempDir catalog;
  TempDir elsewhere;
  const std::string dir = catalog.path() + "/";
  writeFile(dir + "b.v2.xml", catalogDocument("B", "2", "b.exe"));
  writeFile(dir + "a.xml", catalogDocument("A", "1", "a.exe"));
  // Lists a.exe a second time. The scan logs it as added all the same, but the set holds the name
  // once: six "Adding" lines end in "Read 5 drivers".
  writeFile(dir + "dup.xml", catalogDocument("A again", "1", "a.exe"));
  writeFile(dir + ".xml", catalogDocument("Dot", "0", "dot.exe"));
  writeFile(dir + "Z.xml", "<brandedDriver><filename>z.exe</filename></brandedDriver>");
  // Without a filename there is nothing to grant, so this file leaves neither a log line nor an
  // entry in the set.
  writeFile(dir + "nofile.xml", "<brandedDriver><displayName>None</displayName></brandedDriver>");
  writeFile(dir + "empty.xml", "");
  // The filename stands before the bad order value, yet bad.exe must stay out of the set: a file
  // that fails part way adds nothing.
  writeFile(dir + "bad-order.xml",
            "<brandedDriver><filename>bad.exe</filename><order>256</order></brandedDriver>");
  // Not catalog files: never opened, so their broken contents log nothing.
  writeFile(dir + "c.txt", "not xml");
  writeFile(dir + "DRIVER.XML", "not xml");
  writeFile(dir + "a.xml~", "not xml");
  writeFile(dir + "a.xml.bak", "not xml");
  // The name alone makes an entry a catalog file, so this directory is tried too and fails when it
  // is read.
  fs::create_directory(dir + "old.xml");
  writeFile(elsewhere.path() + "/target", catalogDocument("Linked", "3", "linked.exe"));
  // The link's own name counts, not that of its target, which has no ".xml" ending.
  fs::create_symlink(elsewhere.path() + "/target", dir + "link.xml");
  fs::create_symlink(elsewhere.path() + "/missing", dir + "dangling.xml");

  Published<DriverSet> driverMap;
  StderrCapture capture;
  Error error = loadDriverCatalog(dir, driverMap);
  std::vector<std::string> lines = capture.lines();

  ASSERT_FALSE(error) << error.message();
  // Sorted by byte value: '.' (0x2E) comes before 'Z' (0x5A) and 'Z' before 'a' (0x61), so ".xml"
  // leads and "b.v2.xml" precedes "bad-order.xml". The paths in the error texts have a double
  // slash, because dir already ends in one and the scan puts another before the name.
  const std::vector<std::string> expected = {
      "Loading drivers from " + dir,
      "Adding driver Dot, version 0, file dot.exe",
      "Adding driver , version , file z.exe",
      "Adding driver A, version 1, file a.exe",
      "Adding driver B, version 2, file b.exe",
      "Error processing driver catalog file bad-order.xml: parsing \"256\": value out of range",
      "Error processing driver catalog file dangling.xml: open " + dir +
          "/dangling.xml: no such file or directory",
      "Adding driver A again, version 1, file a.exe",
      "Error processing driver catalog file empty.xml: EOF",
      "Adding driver Linked, version 3, file linked.exe",
      "Error processing driver catalog file old.xml: read " + dir + "/old.xml: is a directory",
      "Read 5 drivers",
  };
  EXPECT_EQ(lines, expected);
  ASSERT_NE(driverMap.load(), nullptr);
  EXPECT_EQ(*driverMap.load(), (DriverSet{"dot.exe", "z.exe", "a.exe", "b.exe", "linked.exe"}));
}

// Texts from the files and names from the directory go into the log escaped,
// so none of them can end a log line or start one of its own; the set keeps
// the names as they stand.
TEST(LoadDriverCatalog, FileTextsAreEscapedInTheLog) {
  // Mirrors the log's escaping for a name with a single newline. The name must contain one:
  // otherwise find returns npos and replace throws.
  auto escaped = [](std::string name) { return name.replace(name.find('\n'), 1, "\\n"); };
  TempDir catalog;
  const std::string dir = catalog.path() + "/";
  const std::string forged = "2024/01/01 00:00:00 Adding driver X, version 1, file x.exe";
  writeFile(dir + "a.xml", "<brandedDriver><filename>\n  tool.exe\n</filename></brandedDriver>");
  writeFile(dir + "b.xml",
            catalogDocument("B&#10;" + forged, "2&#13;&#10;" + forged, "b.exe&#x85;\"\\\x7f"));
  writeFile(dir + "c.xml", "<brandedDriver><order>1&#10;" + forged + "</order></brandedDriver>");
  // In the XML declaration the reference is not decoded: "&#10;" reaches the log as written, while
  // the raw newline after it is escaped.
  writeFile(dir + "d.xml", "<?xml version='1&#10;0\n" + forged + "'?><brandedDriver/>");
  const std::string forgedName = "e\nAdding driver X, version 1, file x.exe.xml";
  // A directory fails on reading, which brings its name into the log twice, once as the file name
  // and once inside the path. Both must be escaped.
  fs::create_directory(dir + forgedName);

  Published<DriverSet> driverMap;
  StderrCapture capture;
  ASSERT_FALSE(loadDriverCatalog(dir, driverMap));
  const std::vector<std::string> expected = {
      "Loading drivers from " + dir,
      "Adding driver , version , file \\n  tool.exe\\n",
      "Adding driver B\\n" + forged + ", version 2\\r\\n" + forged +
          ", file b.exe\\u0085\\\"\\\\\\u007f",
      "Error processing driver catalog file c.xml: parsing \"1\\n" + forged + "\": invalid syntax",
      "Error processing driver catalog file d.xml: xml: unsupported version \"1&#10;0\\n" + forged +
          "\"; only version 1.0 is supported",
      "Error processing driver catalog file " + escaped(forgedName) + ": read " + dir + "/" +
          escaped(forgedName) + ": is a directory",
      "Read 2 drivers",
  };
  EXPECT_EQ(capture.lines(), expected);
  // The newlines and spaces around tool.exe are kept, so names are not trimmed, and U+0085 is
  // stored as its UTF-8 bytes C2 85.
  EXPECT_EQ(*driverMap.load(), (DriverSet{"\n  tool.exe\n", "b.exe\xC2\x85\"\\\x7f"}));
}

// Only regular files are read: a FIFO or a link to a device would block the
// scan or never end, so each fails its own file and the scan goes on.
TEST(LoadDriverCatalog, SpecialFilesFailWithoutBlocking) {
  TempDir catalog;
  const std::string dir = catalog.path() + "/";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir + "fifo.xml").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir + "zero.xml");
  writeFile(dir + "tool.xml", catalogDocument("Tool", "1", "tool.exe"));
  // A socket cannot even be opened.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir + "socket.xml";
  // Strictly less, so that the zeroed address keeps a terminating null byte after the copied path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what creates the socket file in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Published<DriverSet> driverMap;
  StderrCapture capture;
  ASSERT_FALSE(loadDriverCatalog(dir, driverMap));
  const std::vector<std::string> expected = {
      "Loading drivers from " + dir,
      "Error processing driver catalog file fifo.xml: read " + dir +
          "/fifo.xml: not a regular file",
      "Error processing driver catalog file socket.xml: read " + dir +
          "/socket.xml: not a regular file",
      "Adding driver Tool, version 1, file tool.exe",
      "Error processing driver catalog file zero.xml: read " + dir +
          "/zero.xml: not a regular file",
      "Read 1 drivers",
  };
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(*driverMap.load(), DriverSet{"tool.exe"});
  ::close(listening);
}

TEST(LoadDriverCatalog, EmptyDirectoryPublishesAnEmptySet) {
  TempDir catalog;
  Published<DriverSet> driverMap;
  // An earlier set is published first, so that the empty result is seen to replace it. The outcome
  // must be a set without names, not a null pointer.
  driverMap.publish(std::make_shared<DriverSet>(DriverSet{"old.exe"}));
  StderrCapture capture;
  Error error = loadDriverCatalog(catalog.path() + "/", driverMap);
  std::vector<std::string> lines = capture.lines();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(lines, (std::vector<std::string>{"Loading drivers from " + catalog.path() + "/",
                                             "Read 0 drivers"}));
  ASSERT_NE(driverMap.load(), nullptr);
  EXPECT_TRUE(driverMap.load()->empty());
}

TEST(LoadDriverCatalog, UnlistableDirectoryFailsAndKeepsThePublishedSet) {
  TempDir parent;
  writeFile(parent.path() + "/plain", "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {parent.path() + "/missing/", "no such file or directory"},
      {parent.path() + "/plain/", "not a directory"},
  };
  for (const auto& [dir, reason] : cases) {
    Published<DriverSet> driverMap;
    auto previous = std::make_shared<const DriverSet>(DriverSet{"old.exe"});
    driverMap.publish(previous);
    StderrCapture capture;
    Error error = loadDriverCatalog(dir, driverMap);
    std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(error.message(), "open " + dir + ": " + reason);
    EXPECT_EQ(lines, std::vector<std::string>{"Loading drivers from " + dir});
    // Compares pointers, not contents: the failed scan must leave the very same set object
    // published.
    EXPECT_EQ(driverMap.load(), previous);
  }
}

// A reader that took the set before a scan keeps seeing that set whole.
TEST(LoadDriverCatalog, NewScanReplacesTheSetWithoutTouchingTheOldOne) {
  TempDir catalog;
  const std::string dir = catalog.path() + "/";
  writeFile(dir + "a.xml", catalogDocument("A", "1", "a.exe"));
  Published<DriverSet> driverMap;
  StderrCapture capture;
  ASSERT_FALSE(loadDriverCatalog(dir, driverMap));
  // Holds a share of the first set, which keeps it alive after the second scan has published its
  // own.
  Published<DriverSet>::Pointer before = driverMap.load();

  fs::remove(dir + "a.xml");
  writeFile(dir + "b.xml", catalogDocument("B", "1", "b.exe"));
  ASSERT_FALSE(loadDriverCatalog(dir, driverMap));
  capture.lines();

  EXPECT_EQ(*before, DriverSet{"a.exe"});
  EXPECT_EQ(*driverMap.load(), DriverSet{"b.exe"});
}

}  // namespace
