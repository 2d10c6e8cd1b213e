// The certificate answer against a real server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection_pool.h"
#include "database/mgr_cert.h"
#include "support/exclusive_hold.h"
#include "support/postgres/postgres_server.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "support/stderr_capture.h"

namespace {

using namespace naj;

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Cell = std::optional<std::string>;  // nullopt: NULL

const DatabaseConfig kScramUser{"naj_scram", "scram-secret", "127.0.0.1", "naj"};
const milliseconds kLinger{50};  // surplus idle connections close soon after use
// The client gets this fixed text whatever went wrong; the cause goes to the log.
const char kErrorBody[] = "Error retrieving certificate information\n";

// The process log without its time stamps.
std::string logMessages(const std::string& log) {
  // Cuts the first 20 characters of each line without looking at them. A server text that broke
  // out of its entry would therefore show up here as an extra line, and the exact comparisons of
  // the log would fail.
  std::string messages;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a line feed ends at the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    messages += (line.size() >= 20 ? line.substr(20) : line) + "\n";
    start = end + 1;
  }
  return messages;
}

// Each test sets up the table or a view in its place, lets run() answer one request through db,
// and compares the writer and the captured log. The table belongs to the server that the tests
// share, so TearDown has to put it back; the pool is new for each test.
class MgrCert : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POSTGRES();
    db = std::make_shared<ConnectionPool>(kScramUser, 8, kLinger);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, so there may be no server to
    // tidy.
    if (testServer() == nullptr) return;
    // The order matters. The view holds the table's name, so it goes before the table is renamed
    // back, and it may depend on hostile(), which the server refuses to drop while a view uses it.
    // setRows comes last because it needs the real table under its own name.
    if (viewInPlace_) {
      testServer()->exec("drop view naj_config.globaloptions");
      testServer()->exec("alter table naj_config.saved rename to globaloptions");
    }
    testServer()->exec("drop function if exists naj_config.hostile()");
    setRows({{"manager.example.test",
              "-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END "
              "CERTIFICATE-----\n"}});
  }

  // Replaces the table's content with `rows`, in this order.
  void setRows(const std::vector<std::pair<Cell, Cell>>& rows) {
    testServer()->exec("truncate naj_config.globaloptions");
    PGconn* conn = testServer()->adminConnect();
    for (const auto& [url, cert] : rows) {
      // A null pointer is sent as SQL NULL, while an empty string stays an empty string; the tests
      // need both. The pointers lead into `rows`, which outlives the call.
      const char* values[] = {url ? url->c_str() : nullptr, cert ? cert->c_str() : nullptr};
      PGresult* result = PQexecParams(conn, "insert into naj_config.globaloptions values ($1, $2)",
                                      2, nullptr, values, nullptr, nullptr, 0);
      // EXPECT and not ASSERT: after a failure the result must still be cleared and the connection
      // closed.
      EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
      PQclear(result);
    }
    PQfinish(conn);
  }

  // Puts a view named like the table in its place for the test's duration.
  void replaceTableWithView(const std::string& select) {
    // The rows stay in `saved` until TearDown. Call this at most once in a test, as a second
    // rename would find that name taken.
    testServer()->exec("alter table naj_config.globaloptions rename to saved");
    testServer()->exec("create view naj_config.globaloptions as " + select);
    // The view is a new object and has none of the table's grants, so the pool's user needs its
    // own.
    testServer()->exec("grant select on naj_config.globaloptions to naj_scram");
    viewInPlace_ = true;
  }

  struct Answer {
    RecordingWriter writer;
    std::string log;  // messages only
    milliseconds took{};
    int connectCalls = 0;
  };

  // Answers one request on a loop of this thread. When `clientLeavesAfter`
  // is given, the request's client goes that long after the start (at once
  // for 0).
  std::unique_ptr<Answer> run(milliseconds wait,
                              std::optional<milliseconds> clientLeavesAfter = std::nullopt,
                              std::function<Task<Error>()> connect = nullptr) {
    auto answer = std::make_unique<Answer>();
    Request request;
    request.method = "GET";
    // Stands between the request and the test's connect to count the calls. A test that gives no
    // connect expects none; if one happens, its error shows in the log as well as in the count.
    std::function<Task<Error>()> counted = [&]() -> Task<Error> {
      ++answer->connectCalls;
      if (!connect) co_return Error("unexpected connect");
      co_return co_await connect();
    };
    StderrCapture log;
    auto start = steady_clock::now();
    // Fired before the loop starts, so the request finds its client gone from the very first
    // check; leave() then has nothing to do.
    if (clientLeavesAfter == milliseconds(0)) request.cancel.fire();
    runOnLoop([&]() -> Task<> {
      // The client goes from the loop, as the connection's socket tells it.
      auto leave = [&]() -> Task<> {
        if (!clientLeavesAfter || *clientLeavesAfter == milliseconds(0)) co_return;
        co_await SleepUntil(*EventLoop::current(), start + *clientLeavesAfter);
        request.cancel.fire();
      };
      // Started before the answer and awaited after it, so that the client can go while the answer
      // is still under way. The closure `leave` has a name because the coroutine uses its captures
      // for as long as it runs.
      Task<> leaving = leave();
      co_await answerMgrCert(answer->writer, request, db, dbLock, counted, wait);
      // Taken before `leaving` is awaited; otherwise an early answer would be charged with the
      // time until the client goes.
      answer->took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      // The coroutine refers to `request` and `start`, so it must have ended before run() returns.
      co_await leaving;
    });
    answer->log = logMessages(log.text());
    return answer;
  }

  // Expects the plain 500 answer and the log line with `error` after the
  // fixed text.
  static void expectFailure(const Answer& answer, const std::string& error,
                            const std::string& context) {
    EXPECT_EQ(answer.writer.status, 500) << context;
    EXPECT_EQ(answer.writer.body, kErrorBody) << context;
    EXPECT_EQ(answer.writer.headers.get("Content-Type"), "text/plain; charset=utf-8") << context;
    EXPECT_EQ(answer.writer.headers.get("X-Content-Type-Options"), "nosniff") << context;
    // Compares the whole log, so a second line, or an error text broken in two, fails here.
    EXPECT_EQ(answer.log, "Error retrieving certificate information: " + error + "\n") << context;
  }

  std::shared_ptr<ConnectionPool> db;
  // Guards `db`: whoever replaces the pool while a request is under way holds this lock
  // exclusively, as the connects and the reload in the tests below do.
  DatabaseLock dbLock;

 private:
  bool viewInPlace_ = false;
};

TEST_F(MgrCert, AnswersWithTheFirstRowInOneWrite) {
  const std::string longCert(3000, 'C');
  struct Case {
    std::vector<std::pair<Cell, Cell>> rows;
    std::string body;
  };
  const Case cases[] = {
      {{{"abc", "xy"}}, "SOAP_URI: https://abc/axis/services/IHostRegistrationService\nxy"},
      {{{"", "cert\n"}}, "SOAP_URI: https:///axis/services/IHostRegistrationService\ncert\n"},
      {{{"h", longCert}},
       "SOAP_URI: https://h/axis/services/IHostRegistrationService\n" + longCert},
      {{{"h", "a\x01z"}}, "SOAP_URI: https://h/axis/services/IHostRegistrationService\na\x01z"},
      {{{"first", "1"}, {"second", "2"}},
       "SOAP_URI: https://first/axis/services/IHostRegistrationService\n1"},
  };
  for (const Case& c : cases) {
    setRows(c.rows);
    auto answer = run(milliseconds(1000));
    EXPECT_EQ(answer->writer.status, 200);
    EXPECT_EQ(answer->writer.body, c.body);
    EXPECT_EQ(answer->writer.writeCalls, 1);
    EXPECT_TRUE(answer->writer.headers.fields().empty()) << "the listener sniffs the type";
    EXPECT_EQ(answer->log, "");
    EXPECT_EQ(answer->connectCalls, 0);
  }
  setRows({{"abc", "xy"}});
  EXPECT_EQ(run(milliseconds(1000))->writer.body.size(), 63u);
}

TEST_F(MgrCert, FailsWithThePlainAnswerWhenTheRowCannotBeRead) {
  struct Case {
    std::vector<std::pair<Cell, Cell>> rows;
    std::string error;
  };
  // Columns are checked from the left, so a row with two NULLs reports index 0. In the last case
  // the complete second row doesn't help: the first row alone decides.
  const Case cases[] = {
      {{}, "sql: no rows in result set"},
      {{{std::nullopt, "cert"}},
       "sql: Scan error on column index 0, name \"inviteurl\": converting NULL to string is "
       "unsupported"},
      {{{std::nullopt, std::nullopt}},
       "sql: Scan error on column index 0, name \"inviteurl\": converting NULL to string is "
       "unsupported"},
      {{{"host", std::nullopt}, {"other", "cert"}},
       "sql: Scan error on column index 1, name \"activationcertificate\": converting NULL to "
       "string is unsupported"},
  };
  for (const Case& c : cases) {
    setRows(c.rows);
    expectFailure(*run(milliseconds(1000)), c.error, c.error);
  }
}

TEST_F(MgrCert, ServerErrorsFailTheRequestAlsoWhileTheRestIsRead) {
  testServer()->exec("alter table naj_config.globaloptions rename to elsewhere");
  auto missing = run(milliseconds(1000));
  // Renamed back before the result is checked, because the view below and TearDown both need the
  // table under its own name.
  testServer()->exec("alter table naj_config.elsewhere rename to globaloptions");
  // The server's text is escaped by the log's rule: its quotes get a backslash.
  expectFailure(*missing,
                "ERROR: relation \\\"naj_config.globaloptions\\\" does not exist (SQLSTATE 42P01)",
                "missing table");

  // The first row is fine; the second fails at the server.
  replaceTableWithView(
      "select i as inviteurl, c as activationcertificate "
      "from (values ('a', 'b', 1), ('c', 'd', 0)) v(i, c, n) where 1 / n = 1");
  // Row 'a' has n = 1, and 1 / 1 = 1 lets it pass; row 'c' has n = 0 and raises the error. The
  // status is still 500, which shows that nothing is written to the client before the rest of the
  // result has been read.
  expectFailure(*run(milliseconds(1000)), "ERROR: division by zero (SQLSTATE 22012)",
                "error after the first row");
}

// Whatever the server says, its error stays on the one line of the request's
// log entry: controls and separators escaped, its line ends folded.
TEST_F(MgrCert, ServerErrorTextsAreEscapedInTheLog) {
  // The doubled backslashes leave the escapes for the server, whose E'' string turns them into the
  // real bytes. The message then holds a vertical tab, an escape sequence, U+2028 and a line feed
  // followed by a forged entry.
  testServer()->exec(
      "create function naj_config.hostile() returns text language plpgsql as $$ begin "
      "raise exception using errcode = 'P0001', message = "
      "E'no row\\x0b\\x1b[2K\\u2028\\n2024/01/01 00:00:00 Connected to database'; end $$");
  replaceTableWithView("select naj_config.hostile() as inviteurl, 'c' as activationcertificate");
  expectFailure(*run(milliseconds(1000)),
                "ERROR: no row\\v\\x1b[2K\\u2028 2024/01/01 00:00:00 Connected to database "
                "(SQLSTATE P0001)",
                "hostile server message");
}

TEST_F(MgrCert, DeadlineDuringTheStatementCancelsItAtTheServer) {
  // An open transaction with this lock makes the request's select wait at the server until the
  // cancel ends it, since the commit comes only after the answer.
  PGconn* locker = testServer()->adminConnect();
  PQclear(PQexec(locker, "begin"));
  PQclear(PQexec(locker, "lock table naj_config.globaloptions in access exclusive mode"));

  auto locked = run(milliseconds(300));
  // The server's own answer to the CancelRequest proves that it arrived.
  expectFailure(*locked, "ERROR: canceling statement due to user request (SQLSTATE 57014)",
                "locked table");
  // No less than the 300 ms limit, so the deadline ended it; well below 2 s, so the answer didn't
  // hang on the lock, which is still held here.
  EXPECT_GE(locked->took, milliseconds(300));
  EXPECT_LT(locked->took, milliseconds(2000));
  EXPECT_EQ(db->openCount(), 0u) << "the cancelled statement's connection was kept";

  // Frees the table first: the next request, on a fresh connection, would otherwise wait for the
  // same lock.
  PQclear(PQexec(locker, "commit"));
  PQfinish(locker);
  auto next = run(milliseconds(1000));
  EXPECT_EQ(next->writer.status, 200) << next->log;
}

TEST_F(MgrCert, DeadlineAfterTheFirstRowAbandonsTheRest) {
  // The first row reaches the client at once (a notice flushes the server's
  // output); the second takes three seconds.
  testServer()->exec(
      "create or replace function naj_config.slow(seconds float8) returns int language plpgsql "
      "as $$ begin if seconds > 0 then raise notice 'slow'; perform pg_sleep(seconds); end if; "
      "return 1; end $$");
  // Row 'a' has s = 0 and passes without a sleep; row 'c' has s = 3 and sleeps. The limit of 500
  // ms therefore falls between the two rows.
  replaceTableWithView(
      "select i as inviteurl, c as activationcertificate "
      "from (values ('a', 'b', 0::float8), ('c', 'd', 3)) v(i, c, s) where naj_config.slow(s) = 1");
  auto answer = run(milliseconds(500));
  // With a row already in, the error is the request's own deadline and not the server's answer to
  // a cancel, as it is for the locked table.
  expectFailure(*answer, "context deadline exceeded", "after the first row");
  EXPECT_LT(answer->took, milliseconds(2500)) << "the slow row was cancelled";
}

TEST_F(MgrCert, ClientGoneCancelsTheStatement) {
  PGconn* locker = testServer()->adminConnect();
  PQclear(PQexec(locker, "begin"));
  PQclear(PQexec(locker, "lock table naj_config.globaloptions in access exclusive mode"));
  // The client goes after 300 ms with a deadline of 5 s, so an answer within 2 s can come only
  // from the client's leaving.
  auto answer = run(milliseconds(5000), milliseconds(300));
  PQclear(PQexec(locker, "commit"));
  PQfinish(locker);
  expectFailure(*answer, "ERROR: canceling statement due to user request (SQLSTATE 57014)",
                "client gone");
  EXPECT_LT(answer->took, milliseconds(2000));
  EXPECT_EQ(db->openCount(), 0u) << "the cancelled statement's connection was kept";
}

TEST_F(MgrCert, LimitPassedBeforeTheStatementSendsNothing) {
  // A connection made for this request would stay idle in the pool under
  // this name.
  ScopedEnv appName("PGAPPNAME", "naj-nothing-sent");
  // The two limits give different errors: a client that has gone is "canceled", a wait of 0 is
  // "deadline exceeded".
  expectFailure(*run(milliseconds(1000), milliseconds(0)), "context canceled",
                "client gone before");
  expectFailure(*run(milliseconds(0)), "context deadline exceeded", "no time left");
  // libpq takes PGAPPNAME as the name of new connections. The query leaves out its own backend,
  // which may carry the name too.
  EXPECT_EQ(
      testServer()->queryValue("select count(*) from pg_stat_activity where "
                               "application_name = 'naj-nothing-sent' and pid <> pg_backend_pid()",
                               "postgres"),
      "0")
      << "a connection was made";
}

TEST_F(MgrCert, WithoutPoolConnectsOnTheSpot) {
  db.reset();
  // The connect publishes a working pool.
  auto connected = run(milliseconds(1000), std::nullopt, [this]() -> Task<Error> {
    // The connect can get this lock only if the request holds no share of it while it waits for
    // the connect.
    co_await dbLock.lockExclusive();
    db = std::make_shared<ConnectionPool>(kScramUser, 8, kLinger);
    dbLock.unlockExclusive();
    co_return Error();
  });
  EXPECT_EQ(connected->connectCalls, 1);
  EXPECT_EQ(connected->writer.status, 200) << connected->log;
  EXPECT_EQ(connected->log, "");

  // The connect fails but leaves a pool: the request goes on with it.
  db.reset();
  auto failedWithPool = run(milliseconds(1000), std::nullopt, [this]() -> Task<Error> {
    co_await dbLock.lockExclusive();
    // Building a pool doesn't log in, so the wrong password shows only when the request's
    // statement needs a connection.
    db = std::make_shared<ConnectionPool>(DatabaseConfig{"naj_scram", "bad", "127.0.0.1", "naj"}, 8,
                                          kLinger);
    dbLock.unlockExclusive();
    co_return Error("ping failed");
  });
  EXPECT_EQ(failedWithPool->writer.status, 500);
  // rfind from position 0 tests for a prefix; what follows is the failed login's own text, which
  // the test leaves open.
  EXPECT_EQ(failedWithPool->log.rfind("Error connecting to database on request ping failed\n"
                                      "Error retrieving certificate information: ",
                                      0),
            0u)
      << failedWithPool->log;

  // No pool at all: an empty 500 answer.
  db.reset();
  auto none = run(milliseconds(1000), std::nullopt,
                  []() -> Task<Error> { co_return Error("Failed to read database host"); });
  EXPECT_EQ(none->writer.status, 500);
  // Unlike the other failures, this one sends neither the error text nor headers.
  EXPECT_EQ(none->writer.body, "");
  EXPECT_TRUE(none->writer.headers.fields().empty());
  EXPECT_EQ(none->log,
            "Error connecting to database on request Failed to read database host\n"
            "Cannot retrieve mgrcert, no active database connection\n");
}

// A request waiting for a connection when a reload closes its pool has sent
// nothing yet: it runs on the pool that replaced the closed one.
TEST_F(MgrCert, AWaitingRequestMovesToThePoolThatReplacedItsOwn) {
  // One connection at most, so that the second request has to queue for it.
  db = std::make_shared<ConnectionPool>(kScramUser, 1, kLinger);
  PGconn* locker = testServer()->adminConnect();
  PQclear(PQexec(locker, "begin"));
  PQclear(PQexec(locker, "lock table naj_config.globaloptions in access exclusive mode"));
  // Runs on a thread and loop of its own; the request and `refuse` live in this frame until the
  // answer is done. A call of `refuse` would turn the expected 200 into a failure.
  auto request = [this](RecordingWriter* writer) {
    Request get;
    get.method = "GET";
    const std::function<Task<Error>()> refuse = []() -> Task<Error> {
      co_return Error("unexpected connect");
    };
    runOnLoop([&] { return answerMgrCert(*writer, get, db, dbLock, refuse, milliseconds(20000)); });
  };
  auto wait = [](auto condition) {
    // Looks up to 500 times at 10 ms intervals, about 5 s, and then once more for the result.
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(milliseconds(10));
    return condition();
  };
  auto statementsWaitingForTheLock = [] {
    return testServer()->queryValue(
        "select count(*) from pg_stat_activity where usename = 'naj_scram' and "
        "wait_event_type = 'Lock'",
        "postgres");
  };
  // Keeps the old pool within reach after `db` has moved on to the new one.
  std::shared_ptr<ConnectionPool> first = db;
  RecordingWriter running, waiting;
  std::thread runningRequest(request, &running);
  // The first request must hold the only connection before the second starts, or the two could
  // change places.
  ASSERT_TRUE(wait([&] { return statementsWaitingForTheLock() == "1"; }));
  std::thread waitingRequest(request, &waiting);
  ASSERT_TRUE(wait([&] { return first->waitingCount() == 1; }));

  // What a reload's initDbConnection does, holding dbLock.
  {
    // Close and replacement happen under one hold, so a request that takes the lock doesn't find
    // the closed pool in between.
    ExclusiveHold lock(dbLock);
    db->close();
    db = std::make_shared<ConnectionPool>(kScramUser, 1, kLinger);
  }
  // The moved request's statement waits for the lock too, on the new pool's
  // connection; the running one stays on its closed pool's.
  EXPECT_TRUE(wait([&] { return statementsWaitingForTheLock() == "2"; }));
  // The moved request opened this connection; the running one still counts against the closed
  // pool.
  EXPECT_EQ(db->openCount(), 1u);
  // The commit has to come before the joins, since both statements wait for this lock.
  PQclear(PQexec(locker, "commit"));
  PQfinish(locker);
  runningRequest.join();
  waitingRequest.join();
  EXPECT_EQ(running.status, 200) << running.body;
  EXPECT_EQ(waiting.status, 200) << waiting.body;
}

TEST_F(MgrCert, ClosedPoolFails) {
  // Here the closed pool stays in `db`, so there is no other to move to and the request fails with
  // the pool's error.
  db->close();
  expectFailure(*run(milliseconds(1000)), "sql: database is closed", "closed pool");
}

}  // namespace
