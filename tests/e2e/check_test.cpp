// naj-download-check: for configuration and catalog files of every kind it
// prints the lines the service would log for them, a one-line verdict, and
// exits 0 exactly when the service would start; with --connect it also
// tries the test database. It never prints the password.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Keeps one run of the checker in two forms: the parsed fields are compared exactly, while the raw
// text serves searches that must find nothing, such as those for a password.
struct CheckRun {
  int exitCode = -1;
  std::string verdict;                // standard output
  std::vector<std::string> messages;  // standard error, without the time prefixes
  std::string everything;             // both outputs as written
};

// Runs the checker under kWatchdog and splits its two outputs into a CheckRun. A kill by the
// watchdog is a non-fatal failure, so the caller still gets a result, with exit code -1 because
// the process ended by a signal. The harness's own PG variables are dropped by runCommand, so a PG
// variable reaches the checker only when `env` names it.
CheckRun runCheck(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{NAJ_CHECK_BINARY_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The checker reads what the files say: if it came to read a FIFO or a
  // device, it would block or grow without end.
  CommandResult result = runCommand(argv, env, kWatchdog);
  EXPECT_EQ(result.watchdog, "") << "the checker was killed";
  CheckRun run;
  run.exitCode = result.exitCode();
  run.verdict = result.out;
  run.everything = result.out + result.err;
  for (const std::string& line : splitLines(result.err)) {
    // A line from which no time prefix can be stripped is kept whole, so no line of standard error
    // drops out of the comparison.
    run.messages.push_back(stripLogTime(line).value_or(line));
  }
  return run;
}

// Builds a path without creating anything: with NAJ_E2E_SCRATCH unset, "najdb.conf" becomes
// "/tmp/check-najdb.conf".
std::string scratch(const std::string& name) {
  const char* dir = std::getenv("NAJ_E2E_SCRATCH");
  return std::string(dir != nullptr ? dir : "/tmp") + "/check-" + name;
}

// Gives each test an absent configuration file and an empty catalog directory. The two paths are
// the same in every test, so tests that share a scratch directory must not run at the same time.
class CheckTest : public ::testing::Test {
 protected:
  // Clears whatever stands at the two paths, which may be a directory, a FIFO or a link as well as
  // a plain file. The table test below also calls this between its cases.
  void SetUp() override {
    removeFile(config_);
    removeFile(catalog_);
    makeDirectory(catalog_);
  }
  const std::string config_ = scratch("najdb.conf");
  // The trailing slash matters: file names are appended directly to this path, and the expected
  // "Loading drivers from" lines contain it.
  const std::string catalog_ = scratch("catalog") + "/";
};

// Each case fixes the exit status, the whole verdict and the full list of messages. The comparison
// is exact, so an additional, missing or reordered log line fails the case.
TEST_F(CheckTest, FilesOfEveryKindGiveTheServiceLinesAVerdictAndTheExitStatus) {
  const std::string loadingConfig = "Loading config: " + config_;
  const std::string loadingDrivers = "Loading drivers from " + catalog_;
  const std::string started = "OK: naj-download would start with " + config_ + " and " + catalog_;
  // Ends the verdict of a successful run without --connect; the host in it has to match the PGHOST
  // that workingConfig() writes.
  const std::string notContacted =
      "; the database at 127.0.0.1 was not contacted (--connect tries it)";
  const std::string failed = "FAIL: naj-download would not start: ";
  // One row of the table: what to put on disk and into the environment, then what the checker must
  // answer.
  struct Case {
    const char* name;
    // written to config_ unless it is "<none>", "<directory>", "<fifo>" or
    // "<link to /dev/zero>"
    std::string config;
    std::vector<std::pair<std::string, std::string>> catalogFiles;  // name, content
    // SetUp creates the directory for every case, so a case that needs it absent has to ask for
    // its removal.
    bool catalogMissing = false;
    std::vector<std::string> env;
    int exitCode;
    std::string verdict;
    std::vector<std::string> messages;
  };
  // The order 256 is refused as out of range. That costs only this catalog file, not the start:
  // the first case still expects exit status 0 and one driver.
  const std::string badOrder =
      "<brandedDriver><filename>b.exe</filename><order>256</order></brandedDriver>";
  const std::vector<Case> cases = {
      {"good files, one catalog file rejected",
       workingConfig(),
       {{"a.xml", catalogXml("a.exe", "A", "2.1")}, {"b.xml", badOrder}, {"notes.txt", "x"}},
       false,
       {},
       0,
       started + " (1 driver)" + notContacted + "\n",
       {loadingConfig, loadingDrivers, "Adding driver A, version 2.1, file a.exe",
        "Error processing driver catalog file b.xml: parsing \"256\": value out of range",
        "Read 1 drivers"}},
      {"no configuration file",
       "<none>",
       {},
       false,
       {},
       1,
       failed + "open " + config_ + ": no such file or directory\n",
       {loadingConfig,
        "Failed to initialize service: open " + config_ + ": no such file or directory"}},
      {"configuration path names a directory",
       "<directory>",
       {},
       false,
       {},
       1,
       failed + "read " + config_ + ": is a directory\n",
       {loadingConfig, "Failed to initialize service: read " + config_ + ": is a directory"}},
      {"configuration path names a FIFO",
       "<fifo>",
       {},
       false,
       {},
       1,
       failed + "read " + config_ + ": not a regular file\n",
       {loadingConfig, "Failed to initialize service: read " + config_ + ": not a regular file"}},
      {"configuration path is a link to /dev/zero",
       "<link to /dev/zero>",
       {},
       false,
       {},
       1,
       failed + "read " + config_ + ": not a regular file\n",
       {loadingConfig, "Failed to initialize service: read " + config_ + ": not a regular file"}},
      {"escape error",
       workingConfig() + "EXTRA=ends in a backslash\\",
       {},
       false,
       {},
       1,
       failed + "properties: Line 6: premature EOF\n",
       {loadingConfig, "Failed to initialize service: properties: Line 6: premature EOF"}},
      {"reference without its closing brace",
       workingConfig() + "OTHER=${HOME\n",
       {},
       false,
       {},
       1,
       failed + "malformed expression\n",
       {loadingConfig, "Failed to initialize service: malformed expression"}},
      {"circular reference through the password",
       "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=hunter2${DBPASS}\n",
       {},
       false,
       {},
       1,
       failed + "circular reference in: DBPASS=********\n",
       {loadingConfig, "Failed to initialize service: circular reference in:", "DBPASS=********"}},
      {"a database key missing",
       "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\n",
       {{"a.xml", catalogXml("a.exe")}},
       false,
       {},
       1,
       failed + "Failed to read database pass\n",
       {loadingConfig, loadingDrivers, "Adding driver Driver, version 1.0, file a.exe",
        "Read 1 drivers", "Failed to init database connection: Failed to read database pass",
        "Failed to initialize service: Failed to read database pass"}},
      {"catalog directory missing",
       workingConfig(),
       {},
       true,
       {},
       1,
       failed + "open " + catalog_ + ": no such file or directory\n",
       {loadingConfig, loadingDrivers,
        "Failed to initialize service: open " + catalog_ + ": no such file or directory"}},
      {"a refused PostgreSQL variable in the environment",
       workingConfig(),
       {},
       false,
       {"PGSERVICE=naj"},
       1,
       failed + "setting PGSERVICE not supported\n",
       {loadingConfig, loadingDrivers, "Read 0 drivers",
        "Failed to init database connection: setting PGSERVICE not supported",
        "Failed to initialize service: setting PGSERVICE not supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp once per test, not once per case. Without this call the FIFO case
    // would find the directory of an earlier case at config_, and mkfifo would fail.
    SetUp();
    if (c.config == "<directory>") {
      makeDirectory(config_);
    } else if (c.config == "<fifo>") {
      // A failed ASSERT here or at the link leaves the whole test, so the remaining cases do not
      // run.
      ASSERT_EQ(::mkfifo(config_.c_str(), 0600), 0);
    } else if (c.config == "<link to /dev/zero>") {
      ASSERT_EQ(::symlink("/dev/zero", config_.c_str()), 0);
    } else if (c.config != "<none>") {
      writeFile(config_, c.config, 0600);
    }
    for (const auto& [name, content] : c.catalogFiles) writeFile(catalog_ + name, content);
    // This has to follow the writing of the catalog files, which need the directory.
    if (c.catalogMissing) removeFile(catalog_);
    CheckRun run = runCheck({"--config", config_, "--catalog", catalog_}, c.env);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.verdict, c.verdict);
    EXPECT_EQ(run.messages, c.messages);
    // The circular reference case has hunter2 as its password, and its message must show asterisks
    // instead. The search covers both outputs, since either could carry the value.
    EXPECT_EQ(run.everything.find("hunter2"), std::string::npos) << run.everything;
  }
}

// Runs the checker without path options, so this test writes to the real default locations and
// needs the rights to do so.
TEST_F(CheckTest, ReadsTheServiceFilesByDefaultAndNamesTheCatalogDirectoryAsTheServiceDoes) {
  writeFile(kConfigPath, workingConfig(), 0600);
  removeFile(kDriverDir);
  makeDirectory(kCatalogDir);
  writeFile(std::string(kCatalogDir) + "t.xml", catalogXml("tool.exe", "Tool", "3"));
  CheckRun run = runCheck({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.messages, (std::vector<std::string>{
                              "Loading config: /etc/najdb.conf",
                              "Loading drivers from /opt/naj/var/drivers/branded/catalog/",
                              "Adding driver Tool, version 3, file tool.exe", "Read 1 drivers"}));

  // A catalog directory given without its trailing slash is shown with it,
  // and its files' paths with the doubled slash of the service's texts.
  writeFile(catalog_ + "d.xml", "");
  // A directory with a catalog file's name opens but cannot be read. Like the empty d.xml it
  // yields one error line, and the exit status stays 0.
  makeDirectory(catalog_ + "x.xml");
  // Only the catalog is given, so the configuration is still the one written to kConfigPath above.
  run = runCheck({"-d", catalog_.substr(0, catalog_.size() - 1)});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.messages, (std::vector<std::string>{
                              "Loading config: /etc/najdb.conf", "Loading drivers from " + catalog_,
                              "Error processing driver catalog file d.xml: EOF",
                              "Error processing driver catalog file x.xml: read " + catalog_ +
                                  "/x.xml: is a directory",
                              "Read 0 drivers"}));
}

// Covers an unknown option, an option without its value and a stray argument. Status 2 sets these
// apart from status 1, which means that the service would not start.
TEST_F(CheckTest, AWrongCommandLineIsAUsageError) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--no-such-option"}, {"--config"}, {"extra-argument"}}) {
    CheckRun run = runCheck(arguments);
    EXPECT_EQ(run.exitCode, 2) << arguments[0];
    // Standard output stays empty, so the usage text found below must have come through standard
    // error.
    EXPECT_EQ(run.verdict, "") << arguments[0];
    EXPECT_NE(run.everything.find("Usage: naj-download-check"), std::string::npos);
  }
}

// Three runs share one database: a full success, a login that works without the expected table,
// and a refused login. Only the last changes the exit status, because the service starts even when
// the certificate statement fails.
TEST_F(CheckTest, ConnectTriesTheDatabaseAndTheCertificateStatement) {
  startDatabase();
  restoreSampleRow();
  // Has no line end, since the first two runs continue this text differently.
  const std::string started =
      "OK: naj-download would start with " + config_ + " and " + catalog_ + " (0 drivers)";
  const std::vector<std::string> loaded = {"Loading config: " + config_,
                                           "Loading drivers from " + catalog_, "Read 0 drivers",
                                           "Connecting to database: 127.0.0.1"};

  writeFile(config_, workingConfig(), 0600);
  CheckRun run = runCheck({"--config", config_, "--catalog", catalog_, "--connect"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.verdict, started + "; the database answered and /download/mgrcert would name " +
                             kSampleInviteUrl + "\n");
  std::vector<std::string> expected = loaded;
  expected.push_back("Connected to database");
  EXPECT_EQ(run.messages, expected);

  // The service would start, but the certificate statement finds no table.
  writeFile(config_, "PTBASE=postgres\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=scram-secret\n",
            0600);
  run = runCheck({"--config", config_, "--catalog", catalog_, "--connect"});
  EXPECT_EQ(run.exitCode, 0);
  // rfind with position 0 matches only at the very start, so this is a prefix test. The rest of
  // the verdict is an error text that the test does not fix word for word.
  EXPECT_EQ(run.verdict.rfind(started + ", but /download/mgrcert would answer 500: ", 0), 0u)
      << run.verdict;
  // Guards the index below: the four loaded lines plus two make six, so index 4 is the connection
  // line and back() is the error.
  ASSERT_EQ(run.messages.size(), loaded.size() + 2) << run.everything;
  EXPECT_EQ(run.messages[loaded.size()], "Connected to database");
  EXPECT_EQ(run.messages.back().rfind("Error retrieving certificate information: ", 0), 0u);
  EXPECT_NE(run.messages.back().find("globaloptions"), std::string::npos);

  // A wrong password fails the start, and is printed nowhere.
  const std::string wrongPassword = "wrong-Pa55word-7319";
  writeFile(config_,
            "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=" + wrongPassword + "\n", 0600);
  run = runCheck({"--config", config_, "--catalog", catalog_, "--connect"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.verdict.rfind("FAIL: naj-download would not start: ", 0), 0u) << run.verdict;
  EXPECT_NE(run.verdict.find("password authentication failed"), std::string::npos) << run.verdict;
  // Again six messages, but now both added lines are failures: first that of the connection, then
  // that of the whole start.
  ASSERT_EQ(run.messages.size(), loaded.size() + 2) << run.everything;
  EXPECT_EQ(run.messages[loaded.size()].rfind("Failed to init database connection: ", 0), 0u);
  EXPECT_EQ(run.messages.back().rfind("Failed to initialize service: ", 0), 0u);
  EXPECT_EQ(run.everything.find(wrongPassword), std::string::npos) << run.everything;
}

// The paths of the command line, the values of the files and what the
// database holds reach the lines and the verdict escaped, as the service's
// own lines escape them: each stays one line.
TEST_F(CheckTest, TextsFromOutsideAreEscapedInTheLinesAndTheVerdict) {
  // Looks like a genuine log line with its time prefix. If a line break before it came through
  // unescaped, it would stand as a line of its own.
  const std::string forged = "2024/01/01 00:00:00 Connected to database";
  const std::string config = scratch("naj\ndb.conf");
  const std::string catalog = scratch("cata\rlog") + "/";
  // The paths above hold a real line feed and a real carriage return; the shown forms hold a
  // backslash and a letter instead.
  const std::string shownConfig = scratch("naj\\ndb.conf");
  const std::string shownCatalog = scratch("cata\\rlog") + "/";
  // The fixture clears only its own two paths, so leftovers at these names have to be removed
  // here.
  removeFile(config);
  removeFile(catalog);
  makeDirectory(catalog);
  // The file itself gets a backslash and an n after "db", which the properties format reads as a
  // line break. The host value therefore holds a real one, and the verdict must escape it again.
  writeFile(config,
            "PTBASE=naj\nPGHOST=db\\n" + forged + "\nDBUSER=naj_scram\nDBPASS=scram-secret\n",
            0600);
  CheckRun run = runCheck({"--config", config, "--catalog", catalog});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.verdict, "OK: naj-download would start with " + shownConfig + " and " +
                             shownCatalog + " (0 drivers); the database at db\\n" + forged +
                             " was not contacted (--connect tries it)\n");
  EXPECT_EQ(run.messages,
            (std::vector<std::string>{"Loading config: " + shownConfig,
                                      "Loading drivers from " + shownCatalog, "Read 0 drivers"}));

  // The address of the certificate answer, from the database.
  startDatabase();
  // In an E'' string PostgreSQL turns the backslash and n into a real line feed, so the stored
  // address has two lines.
  runSql("UPDATE naj_config.globaloptions SET inviteurl = E'manager.example.test\\n" + forged +
         "';");
  writeFile(config_, workingConfig(), 0600);
  run = runCheck({"--config", config_, "--catalog", catalog_, "--connect"});
  // The row is put back as soon as the run is over, so that the forged address does not stay in
  // the database for later tests.
  restoreSampleRow();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.verdict, "OK: naj-download would start with " + config_ + " and " + catalog_ +
                             " (0 drivers); the database answered and /download/mgrcert would "
                             "name manager.example.test\\n" +
                             forged + "\n");
}

}  // namespace
}  // namespace e2e
