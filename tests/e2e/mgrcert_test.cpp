// /download/mgrcert through the real binary against the test PostgreSQL
// server (TLS, SCRAM or MD5): the answer built from the first row, the 500
// answers with their log lines, and start-up failures of the connection.
#include <chrono>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using Messages = std::vector<std::string>;

const char kSoapPrefix[] = "SOAP_URI: https://";
const char kSoapPath[] = "/axis/services/IHostRegistrationService\n";

// The certificate follows the path's newline unchanged, with nothing after it. For "abc" and "xy"
// the body is 18 + 3 + 40 + 2 = 63 bytes.
std::string certificateBody(const std::string& inviteUrl, const std::string& certificate) {
  return kSoapPrefix + inviteUrl + kSoapPath + certificate;
}

// Replaces the table's rows; each value is an SQL expression.
void setRows(const std::vector<std::pair<std::string, std::string>>& rows) {
  // The values go into the statement as they are, so a caller brings its own quotes for text and
  // can also pass NULL or repeat('c', 3000). An empty list leaves the table empty.
  std::string sql = "DELETE FROM naj_config.globaloptions;";
  for (const auto& [inviteUrl, certificate] : rows) {
    sql += "INSERT INTO naj_config.globaloptions VALUES (" + inviteUrl + ", " + certificate + ");";
  }
  runSql(sql);
}

TEST_F(ServiceTest, CertificateAnswerIsBuiltFromTheSampleRow) {
  Service service;
  ASSERT_TRUE(service.start());
  std::string body = certificateBody(kSampleInviteUrl, kSampleCertificate);

  Answer get = fetch("/download/mgrcert");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, body);
  EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.header("Content-Length"), std::to_string(body.size()));

  Connection connection;
  connection.send(requestText("HEAD", "/download/mgrcert"));
  std::optional<Answer> head = connection.readAnswer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
  // HEAD has to announce the length that GET would send.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(body.size()));
  // Body bytes sent by mistake would arrive right behind the head, so a quiet connection shows
  // there were none.
  EXPECT_TRUE(connection.staysOpenAndQuiet(200ms)) << "a HEAD answer carried a body";

  // A line may reach the log after the client has its answer, so wait for both before indexing
  // into them.
  ASSERT_TRUE(service.waitForRequestLogLines(2));
  std::vector<std::string> lines = service.requestLogLines();
  EXPECT_TRUE(
      lines[0].ends_with("\"GET /download/mgrcert HTTP/1.1\" 200 " + std::to_string(body.size())))
      << lines[0];
  // The logged size is that of the body GET would carry, although HEAD sent none.
  EXPECT_TRUE(
      lines[1].ends_with("\"HEAD /download/mgrcert HTTP/1.1\" 200 " + std::to_string(body.size())))
      << lines[1];
}

TEST_F(ServiceTest, CertificateAnswerFollowsTheTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    int status;
    std::string body;
    std::optional<std::string> contentType;
    // An answer is either chunked or has a Content-Length, so the length is compared only when
    // this is false.
    bool chunked;
    std::string logged;  // the process-log line the request leaves, if any
  };
  const std::string longCertificate(3000, 'c');
  const std::string failed = "Error retrieving certificate information\n";
  // In the control byte case the C++ literal is split because "\x01b" would be read as one escape;
  // PostgreSQL's E'' string takes at most two hex digits and needs no split. That byte also
  // changes the expected content type. The long certificate makes a body of 18 + 3 + 40 + 3000 =
  // 3061 bytes, the only one expected in chunks.
  const Case cases[] = {
      {"short values",
       {{"'abc'", "'xy'"}},
       200,
       certificateBody("abc", "xy"),
       "text/plain; charset=utf-8",
       false,
       ""},
      {"empty host name",
       {{"''", "'xy'"}},
       200,
       "SOAP_URI: https:///axis/services/"
       "IHostRegistrationService\nxy",
       "text/plain; charset=utf-8",
       false,
       ""},
      {"control byte in the certificate",
       {{"'abc'", "E'a\\x01b'"}},
       200,
       certificateBody("abc",
                       "a\x01"
                       "b"),
       "application/octet-stream",
       false,
       ""},
      {"long certificate",
       {{"'abc'", "repeat('c', 3000)"}},
       200,
       certificateBody("abc", longCertificate),
       "text/plain; charset=utf-8",
       true,
       ""},
      {"two rows",
       {{"'first'", "'one'"}, {"'second'", "'two'"}},
       200,
       certificateBody("first", "one"),
       "text/plain; charset=utf-8",
       false,
       ""},
      {"no row",
       {},
       500,
       failed,
       "text/plain; charset=utf-8",
       false,
       "Error retrieving certificate information: sql: no rows in result set"},
      {"NULL host name",
       {{"NULL", "'xy'"}},
       500,
       failed,
       "text/plain; charset=utf-8",
       false,
       "Error retrieving certificate information: sql: Scan error on column index 0, name "
       "\"inviteurl\": converting NULL to string is unsupported"},
      {"NULL certificate",
       {{"'abc'", "NULL"}},
       500,
       failed,
       "text/plain; charset=utf-8",
       false,
       "Error retrieving certificate information: sql: Scan error on column index 1, name "
       "\"activationcertificate\": converting NULL to string is unsupported"},
  };
  Service service;
  ASSERT_TRUE(service.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows change under a running service, so each answer has to come from the table as it is
    // at that moment and not from an earlier read.
    setRows(c.rows);
    Answer answer = fetch("/download/mgrcert");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Content-Type"), c.contentType);
    EXPECT_EQ(answer.chunked, c.chunked);
    if (!c.chunked) {
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.body.size()));
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(service.waitForLogLine(c.logged));
    }
  }
}

TEST_F(ServiceTest, MissingTableGives500WithTheServersError) {
  Service service;
  ASSERT_TRUE(service.start());
  // Dropped only after the start, so that the failure hits the request and not the start-up.
  runSql("DROP TABLE naj_config.globaloptions;");
  Answer answer = fetch("/download/mgrcert");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Error retrieving certificate information\n");
  EXPECT_TRUE(service.waitForLogLine("Error retrieving certificate information: "));
  // The table's name shows that the server's own message reaches the log, while the client sees
  // only the fixed text.
  EXPECT_TRUE(service.waitForLogLine("globaloptions"));
}

TEST_F(ServiceTest, MissingDatabaseKeyStopsTheStart) {
  struct Case {
    const char* key;
    const char* error;
  };
  const Case cases[] = {{"PTBASE", "Failed to read database name"},
                        {"PGHOST", "Failed to read database host"},
                        {"DBUSER", "Failed to read database user"},
                        {"DBPASS", "Failed to read database pass"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string config;
    // Writes the three other keys and leaves out the one under test: for "PGHOST" the file holds
    // PTBASE, DBUSER and DBPASS. The string_view makes this a comparison of text, not of pointers.
    for (const char* key : {"PTBASE", "PGHOST", "DBUSER", "DBPASS"}) {
      if (std::string_view(key) != c.key) config += std::string(key) + "=value\n";
    }
    writeFile(kConfigPath, config);
    Service service;
    // This start is meant to fail, so the test launches the process and waits for its exit with
    // status 1.
    service.launch();
    ASSERT_TRUE(service.waitForExit(exitedWith(1)));
    // The whole log is compared, so an extra line fails the test as well. It also fixes the order:
    // the drivers are loaded before the database settings are read, and the cause is reported
    // twice.
    EXPECT_EQ(
        service.logMessages(),
        (Messages{"Loading config: /etc/najdb.conf",
                  "Loading drivers from /opt/naj/var/drivers/branded/catalog/", "Read 0 drivers",
                  std::string("Failed to init database connection: ") + c.error,
                  std::string("Failed to initialize service: ") + c.error}));
  }
}

TEST_F(ServiceTest, ConnectionSettingsDecideTheStart) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> environment;
    bool starts;
  };
  // In the second case ${SERVER} refers to a key of the same file and ${NAJ_TEST_USER} to the
  // environment passed in. The third and the last case share one configuration and differ only in
  // the environment: a PGHOST there must not matter, while a PGPORT must.
  const Case cases[] = {
      {"MD5 user", "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_md5\nDBPASS=md5-secret\n", {}, true},
      {"references and the environment",
       "PTBASE=naj\nSERVER=127.0.0.1\nPGHOST=${SERVER}\nDBUSER=${NAJ_TEST_USER}\n"
       "DBPASS=scram-secret\n",
       {"NAJ_TEST_USER=naj_scram"},
       true},
      {"configured host wins over PGHOST", workingConfig(), {"PGHOST=192.0.2.1"}, true},
      {"wrong password",
       "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=wrong\n",
       {},
       false},
      {"PGPORT where nothing listens", workingConfig(), {"PGPORT=5433"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kConfigPath, c.config);
    Service service(ServiceOptions{{}, c.environment});
    if (c.starts) {
      ASSERT_TRUE(service.start());
      // A start alone would not show that the settings are right for queries, so the sample row is
      // fetched too.
      Answer answer = fetch("/download/mgrcert");
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, certificateBody(kSampleInviteUrl, kSampleCertificate));
    } else {
      service.launch();
      ASSERT_TRUE(service.waitForExit(exitedWith(1)));
      Messages messages = service.logMessages();
      // Guards the index below: with fewer than two messages, size() - 2 would wrap around to a
      // huge number.
      ASSERT_GE(messages.size(), 2u);
      std::string failed = messages[messages.size() - 2];
      EXPECT_TRUE(failed.starts_with("Failed to init database connection: ")) << failed;
      // The causes are not spelled out here; the last line only has to repeat the one given in the
      // line before it.
      EXPECT_EQ(messages.back(),
                "Failed to initialize service: " +
                    failed.substr(std::string("Failed to init database connection: ").size()));
    }
  }
}

TEST_F(ServiceTest, RefusedEnvironmentVariableIsNamedInTheError) {
  Service service(ServiceOptions{{}, {"PGSERVICE=x"}});
  service.launch();
  ASSERT_TRUE(service.waitForExit(exitedWith(1)));
  EXPECT_EQ(service.logMessages().back(),
            "Failed to initialize service: setting PGSERVICE not supported");
}

TEST_F(ServiceTest, DatabaseOutageGives500AndThePoolRecovers) {
  Service service;
  ASSERT_TRUE(service.start());
  // Shows that the database was reachable through this service before the outage, so the 500 below
  // is due to the stop.
  ASSERT_EQ(fetch("/download/mgrcert").status, 200);

  stopDatabase();
  Answer during = fetch("/download/mgrcert");
  EXPECT_EQ(during.status, 500);
  EXPECT_EQ(during.body, "Error retrieving certificate information\n");
  EXPECT_TRUE(service.waitForLogLine("Error retrieving certificate information: "));

  startDatabase();
  // There is a single fetch without a retry: the very first request after the restart has to
  // succeed, whatever the outage did to the pool's connections.
  Answer after = fetch("/download/mgrcert");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, certificateBody(kSampleInviteUrl, kSampleCertificate));
  EXPECT_TRUE(service.running());
}

TEST_F(ServiceTest, LockedTableEndsTheRequestAfterOneSecond) {
  Service service;
  ASSERT_TRUE(service.start());
  // The script keeps the lock for four seconds, so it runs on a thread of its own while the test
  // makes its request.
  std::thread locker([] {
    runSql(
        "BEGIN; LOCK TABLE naj_config.globaloptions IN ACCESS EXCLUSIVE MODE;"
        " SELECT pg_sleep(4); COMMIT;");
  });
  // Waits until the lock shows up in pg_locks, for about four seconds at most. Without this the
  // request could reach the table first and succeed.
  for (int i = 0; i < 200; ++i) {
    std::string held = runSql(
        "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND relation = "
        "'naj_config.globaloptions'::regclass;");
    if (held == "1\n") break;
    std::this_thread::sleep_for(20ms);
  }
  auto started = std::chrono::steady_clock::now();
  Answer blocked = fetch("/download/mgrcert");
  auto waited = std::chrono::steady_clock::now() - started;
  // These are EXPECT and not ASSERT because a return from here would destroy the unjoined thread
  // and terminate the program.
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.body, "Error retrieving certificate information\n");
  // The lower bound shows that the request really waited on the lock; the upper one shows that it
  // ended by its own limit, well before the four seconds of the lock were over.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(service.waitForLogLine("Error retrieving certificate information: "));
  // The join returns after the COMMIT, so the next request finds the table free and shows that the
  // timed-out one did no lasting harm.
  locker.join();

  Answer after = fetch("/download/mgrcert");
  EXPECT_EQ(after.status, 200) << service.processLog();
  EXPECT_EQ(after.body, certificateBody(kSampleInviteUrl, kSampleCertificate));
}

}  // namespace
}  // namespace e2e
