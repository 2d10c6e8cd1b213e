// The load sequence on files in a temporary directory: its steps in order
// with their lines, the first failure ending it with its error unchanged,
// and the service record loading and watching the paths it was given.
#include "service/load_sequence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "database/connect_database.h"
#include "runtime/own_loop.h"
#include "service/fixed_values.h"
#include "service/service.h"
#include "support/eventually.h"
#include "support/postgres/postgres_server.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace naj;

const char kWorkingConfig[] =
    "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=scram-secret\n";

std::string catalogXml(const std::string& filename) {
  return "<brandedDriver><displayName>Tool</displayName><version>2.1</version><filename>" +
         filename + "</filename></brandedDriver>";
}

// A configuration file and a catalog directory in a temporary directory, and
// what one run of the sequence loads into, as the checker holds it.
class LoadSequenceTest : public ::testing::Test {
 protected:
  LoadSequenceTest() : paths_{dir_.path("najdb.conf"), dir_.path("catalog") + "/", dir_.path("")} {
    ::mkdir(paths_.catalogDir.c_str(), 0755);
  }

  // Runs the sequence on a loop of this thread's own, as start-up and
  // naj-download-check do. The steps log what they see, so that the lines
  // show where they ran.
  Error run(Error afterCatalogResult = Error()) {
    LoadSteps steps;
    steps.afterCatalog = [this, afterCatalogResult] {
      logLine("after catalog, with " + std::to_string(driverMap_.load()->size()) +
              " drivers published");
      return afterCatalogResult;
    };
    steps.database = [this] { return connectDatabase(props_, db_, dbLock_, kDbPoolBounds); };
    return runOnOwnLoop([&] { return runLoadSequence(paths_, props_, driverMap_, steps); });
  }

  TempDir dir_;
  InputPaths paths_;
  Published<PropertyTable> props_;
  Published<DriverSet> driverMap_;
  std::shared_ptr<ConnectionPool> db_;
  DatabaseLock dbLock_;
};

TEST_F(LoadSequenceTest, LoadsTheConfigurationTheCatalogAndTheDatabaseInThatOrder) {
  REQUIRE_POSTGRES();
  writeFile(paths_.configFile, kWorkingConfig);
  writeFile(paths_.catalogDir + "a.xml", catalogXml("a.exe"));
  writeFile(paths_.catalogDir + "b.xml", "");
  StderrCapture log;
  Error error = run();
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Loading config: " + paths_.configFile,
                             "Loading drivers from " + paths_.catalogDir,
                             "Adding driver Tool, version 2.1, file a.exe",
                             "Error processing driver catalog file b.xml: EOF",
                             "Read 1 drivers",
                             "after catalog, with 1 drivers published",
                             "Connecting to database: 127.0.0.1",
                             "Connected to database",
                         }));
  ASSERT_TRUE(props_.load());
  ASSERT_NE(props_.load()->lookup("DBUSER"), nullptr);
  EXPECT_EQ(*props_.load()->lookup("DBUSER"), "naj_scram");
  EXPECT_EQ(*driverMap_.load(), (DriverSet{"a.exe"}));
  EXPECT_TRUE(db_) << "no pool opened";
}

// Each step's failure ends the sequence with that step's error: nothing after
// it runs, and what it would have replaced stays as it was, but for the
// configuration table, which a failed load empties.
TEST_F(LoadSequenceTest, TheFirstFailingStepEndsItWithItsError) {
  const std::string& config = paths_.configFile;
  const std::string& catalog = paths_.catalogDir;
  const std::string loadingConfig = "Loading config: " + config;
  const std::string loadingDrivers = "Loading drivers from " + catalog;
  const std::vector<std::string> scanned = {
      loadingConfig, loadingDrivers, "Adding driver Tool, version 2.1, file new.exe",
      "Read 1 drivers", "after catalog, with 1 drivers published"};
  struct Case {
    const char* name;
    const char* config;  // nullptr: no configuration file
    bool catalogMissing;
    Error afterCatalog;
    std::string error;
    std::vector<std::string> lines;
    bool newTable;    // props holds the new table (else none)
    bool newCatalog;  // driverMap holds the new set (else the one before)
  };
  std::vector<std::string> databaseFailed = scanned;
  databaseFailed.push_back("Failed to init database connection: Failed to read database pass");
  const std::vector<Case> cases = {
      {"the configuration file missing",
       nullptr,
       false,
       Error(),
       "open " + config + ": no such file or directory",
       {loadingConfig},
       false,
       false},
      {"a malformed configuration file",
       "PTBASE=${naj\n",
       false,
       Error(),
       "malformed expression",
       {loadingConfig},
       false,
       false},
      {"the catalog directory missing",
       kWorkingConfig,
       true,
       Error(),
       "open " + catalog + ": no such file or directory",
       {loadingConfig, loadingDrivers},
       true,
       false},
      {"the step after the catalog failing", kWorkingConfig, false, Error("too many open files"),
       "too many open files", scanned, true, true},
      {"a database key missing", "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\n", false, Error(),
       "Failed to read database pass", databaseFailed, true, true},
  };
  const auto oldTable = std::make_shared<const PropertyTable>();
  const auto oldCatalog = std::make_shared<const DriverSet>(DriverSet{"old.exe"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(config.c_str());
    if (c.config != nullptr) writeFile(config, c.config);
    ::unlink((catalog + "new.xml").c_str());
    ::rmdir(catalog.c_str());
    if (!c.catalogMissing) {
      ::mkdir(catalog.c_str(), 0755);
      writeFile(catalog + "new.xml", catalogXml("new.exe"));
    }
    props_.publish(oldTable);
    driverMap_.publish(oldCatalog);

    StderrCapture log;
    Error error = run(c.afterCatalog);
    EXPECT_EQ(error.message(), c.error);
    EXPECT_EQ(log.lines(), c.lines);
    if (c.newTable) {
      EXPECT_TRUE(props_.load() && props_.load() != oldTable) << "the new table is not published";
    } else {
      EXPECT_FALSE(props_.load()) << "a table is left published after a failed load";
    }
    EXPECT_EQ(driverMap_.load() != oldCatalog, c.newCatalog);
    EXPECT_FALSE(db_) << "a pool was opened";
  }
}

// The record reads, and watches, the files it was given: its first run loads
// them, and a write to either runs the sequence again on them. The record
// lives as long as the program, as the service's does, since its watch loop
// does.
TEST(ServiceRecordPaths, TheRecordLoadsAndWatchesThePathsItIsGiven) {
  REQUIRE_POSTGRES();
  const TempDir dir;
  const InputPaths paths{dir.path("najdb.conf"), dir.path("catalog") + "/", dir.path("")};
  ::mkdir(paths.catalogDir.c_str(), 0755);
  writeFile(paths.configFile, kWorkingConfig);
  writeFile(paths.catalogDir + "a.xml", catalogXml("a.exe"));
  static service* const record = new service(paths);

  StderrCapture log;
  Error error = runOnOwnLoop([] { return record->reloadConfig(); });
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Loading config: " + paths.configFile,
                             "Loading drivers from " + paths.catalogDir,
                             "Adding driver Tool, version 2.1, file a.exe",
                             "Read 1 drivers",
                             "Connecting to database: 127.0.0.1",
                             "Connected to database",
                         }));
  EXPECT_EQ(*record->driverMap.load(), (DriverSet{"a.exe"}));
  EXPECT_TRUE(record->db);

  // A new catalog file is written once it is created: one reload, which
  // publishes its driver too.
  writeFile(paths.catalogDir + "b.xml", catalogXml("b.exe"));
  EXPECT_TRUE(eventually([&] { return record->driverMap.load()->size() == 2; }))
      << "the catalog directory is not watched: " << log.text();
  // Appended in one write, so that the reload reads it whole.
  writeFile(paths.configFile, "EXTRA=appended\n", O_WRONLY | O_APPEND);
  EXPECT_TRUE(eventually([&] { return record->props.load()->lookup("EXTRA") != nullptr; }))
      << "the configuration file is not watched: " << log.text();
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> lines = log.lines();
    return !lines.empty() && lines.back() == "Connected to database";
  }));
  const std::vector<std::string> lines = log.lines();
  const std::vector<std::string> reload = {
      "Loading config: " + paths.configFile,
      "Loading drivers from " + paths.catalogDir,
      "Adding driver Tool, version 2.1, file a.exe",
      "Adding driver Tool, version 2.1, file b.exe",
      "Read 2 drivers",
      "Closing previous database connection",
      "Connecting to database: 127.0.0.1",
      "Connected to database",
  };
  std::vector<std::string> expected(lines.begin(), lines.begin() + 6);
  expected.push_back("File modified: " + paths.catalogDir + "b.xml");
  expected.insert(expected.end(), reload.begin(), reload.end());
  expected.push_back("File modified: " + paths.configFile);
  expected.insert(expected.end(), reload.begin(), reload.end());
  EXPECT_EQ(lines, expected);
}

}  // namespace
