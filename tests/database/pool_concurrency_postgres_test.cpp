// The connection pool and initDbConnection against a real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/properties.h"
#include "database/connect_database.h"
#include "database/connection_pool.h"
#include "database/mgr_cert.h"
#include "runtime/cancel_signal.h"
#include "runtime/own_loop.h"
#include "support/blocking_pool.h"
#include "support/held_resolver.h"
#include "support/loop_threads.h"
#include "support/postgres/postgres_server.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "support/stderr_capture.h"

namespace {

using namespace naj;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const size_t kMaxOpen = 8;
// Surplus idle connections close soon after they are freed, as the tests of
// the idle rule expect; the linger itself has a test of its own.
const milliseconds kLinger{50};
const PoolBounds kBounds{kMaxOpen, kLinger, std::chrono::seconds(30)};

// A ping deadline that no healthy server comes near.
SteadyTime soon() { return steady_clock::now() + std::chrono::seconds(30); }

DatabaseConfig scramUser() { return {"naj_scram", "scram-secret", "127.0.0.1", "naj"}; }

// The first column of `sql`'s first row, read through the pool.
std::string poolValue(BlockingPool& pool, const std::string& sql) {
  std::vector<std::string> row;
  Error error = pool.queryRow(sql, WaitLimit{}, 1, &row);
  EXPECT_FALSE(error) << sql << ": " << error.message();
  return error ? std::string() : row.at(0);
}

// Server backends of `user`, as the server counts them.
int backendsOf(const std::string& user) {
  return std::stoi(testServer()->queryValue(
      "select count(*) from pg_stat_activity where usename = '" + user + "'", "postgres"));
}

// Waits up to two seconds for the backend count of `user` to reach `count`.
int awaitBackends(const std::string& user, int count) {
  int seen = -1;
  for (int i = 0; i < 100 && (seen = backendsOf(user)) != count; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  return seen;
}

// Waits up to five seconds for `condition`; false when it never held.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return condition();
}

// Holds statements on the server until the test opens it, so that a test
// decides when they end instead of guessing how long they take: a statement
// made by through() waits for a lock of the server's that the gate holds.
class StatementGate {
 public:
  StatementGate() : admin_(testServer()->adminConnect()) { run("select pg_advisory_lock(4711)"); }
  ~StatementGate() {
    open();
    PQfinish(admin_);
  }
  StatementGate(const StatementGate&) = delete;
  StatementGate& operator=(const StatementGate&) = delete;

  // A statement that gives `values` once the gate is open.
  static std::string through(const std::string& values) {
    return "select " + values + " from pg_advisory_xact_lock_shared(4711)";
  }
  // Statements waiting at the gate right now.
  static int waiting() {
    return std::stoi(testServer()->queryValue(
        "select count(*) from pg_locks where locktype = 'advisory' and objid = 4711 and not "
        "granted"));
  }
  void open() {
    if (closed_) run("select pg_advisory_unlock(4711)");
    closed_ = false;
  }

 private:
  void run(const char* sql) {
    PGresult* result = PQexec(admin_, sql);
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(admin_);
    PQclear(result);
  }

  PGconn* admin_;
  bool closed_ = true;
};

TEST(PoolConnect, AuthenticatesOverTheTransportTheHostNames) {
  REQUIRE_POSTGRES();
  struct Case {
    const char* name;
    DatabaseConfig config;
    const char* expectedSsl;  // what the server sees for this connection
  };
  const Case cases[] = {
      {"SCRAM over TLS", scramUser(), "true"},
      {"MD5 over TLS", {"naj_md5", "md5-secret", "127.0.0.1", "naj"}, "true"},
      // Trust on the Unix socket: the (wrong) password is not asked for.
      {"Unix socket", {"naj_scram", "not-asked", testServer()->socketDir(), "naj"}, "false"},
  };
  for (const Case& c : cases) {
    BlockingPool pool(c.config, kMaxOpen, kLinger);
    Error error = pool.ping(soon());
    EXPECT_FALSE(error) << c.name << ": " << error.message();
    EXPECT_EQ(poolValue(pool,
                        "select coalesce((select ssl from pg_stat_ssl where pid = "
                        "pg_backend_pid()), false)::text"),
              c.expectedSsl)
        << c.name;
  }
}

TEST(PoolConnect, FailuresCarryTheClientsTextWithoutThePassword) {
  REQUIRE_POSTGRES();
  const std::string secret = "wrong-Secret-7781";
  BlockingPool pool({"naj_scram", secret, "127.0.0.1", "naj"}, kMaxOpen, kLinger);
  Error error = pool.ping(soon());
  EXPECT_NE(error.message().find("password authentication failed"), std::string::npos)
      << error.message();
  EXPECT_EQ(error.message().find(secret), std::string::npos);
  EXPECT_EQ(error.message().find('\n'), std::string::npos) << "one log line";
}

TEST(PoolConnect, ValuesAreUsedExactlyAsConfigured) {
  REQUIRE_POSTGRES();
  // The server holds the password exactly; so must the connection.
  testServer()->exec("alter role naj_scram password E'sp ace\\'quote\\\\back'");
  BlockingPool odd({"naj_scram", "sp ace'quote\\back", "127.0.0.1", "naj"}, kMaxOpen, kLinger);
  Error error = odd.ping(soon());
  testServer()->exec("alter role naj_scram password 'scram-secret'");
  EXPECT_FALSE(error) << error.message();

  // An empty password stays empty: libpq must not take PGPASSWORD instead.
  ScopedEnv password("PGPASSWORD", "scram-secret");
  BlockingPool empty({"naj_scram", "", "127.0.0.1", "naj"}, kMaxOpen, kLinger);
  EXPECT_TRUE(empty.ping(soon())) << "logged in with the environment's password";
  // Over the trusted socket no password is needed, and an empty database
  // name means the user's own, as with the server.
  testServer()->exec("drop database if exists naj_scram");
  testServer()->exec("create database naj_scram");
  BlockingPool socket({"naj_scram", "", testServer()->socketDir(), ""}, kMaxOpen, kLinger);
  EXPECT_EQ(poolValue(socket, "select current_database()"), "naj_scram");
}

// The date style is a start-up parameter of its own, which wins over the
// same setting in PGOPTIONS; extra_float_digits is left to the server (its
// default, 1, here).
TEST(PoolConnect, SessionSettingsAreFixedAndEnvironmentExtrasApply) {
  REQUIRE_POSTGRES();
  ScopedEnv options("PGOPTIONS", "-c datestyle=German -c search_path=naj_config");
  ScopedEnv appName("PGAPPNAME", "naj test");
  ScopedEnv timezone("PGTZ", "Asia/Tokyo");
  ScopedEnv geqo("PGGEQO", "off");
  BlockingPool pool(scramUser(), kMaxOpen, kLinger);
  std::vector<std::string> row;
  Error error = pool.queryRow(
      "select current_setting('DateStyle'), current_setting('client_encoding'), "
      "current_setting('extra_float_digits'), current_setting('search_path'), "
      "current_setting('application_name'), current_setting('TimeZone'), "
      "current_setting('geqo')",
      WaitLimit{}, 7, &row);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(row, (std::vector<std::string>{"ISO, MDY", "UTF8", "1", "naj_config", "naj test",
                                           "Asia/Tokyo", "off"}));
}

TEST(PoolConnect, TrustedRootsTurnOnChainVerification) {
  REQUIRE_POSTGRES();
  struct Case {
    std::string rootCert;
    bool connects;
  };
  const Case cases[] = {
      {testServer()->serverCertFile(), true},
      {testServer()->otherAuthorityFile(), false},
      {"/nonexistent/roots.pem", true},  // no file: no verification
  };
  for (const Case& c : cases) {
    ScopedEnv roots("PGSSLROOTCERT", c.rootCert.c_str());
    BlockingPool pool(scramUser(), kMaxOpen, kLinger);
    Error error = pool.ping(soon());
    EXPECT_EQ(!error, c.connects) << c.rootCert << ": " << error.message();
  }
}

TEST(PoolConnect, RefusedVariableAndTlsOffServerFailEveryAttempt) {
  REQUIRE_POSTGRES();
  {
    ScopedEnv service("PGSERVICE", "naj");
    BlockingPool pool(scramUser(), kMaxOpen, kLinger);
    EXPECT_EQ(pool.ping(soon()).message(), "setting PGSERVICE not supported");
  }
  testServer()->exec("alter system set ssl = off");
  testServer()->exec("select pg_reload_conf()");
  std::this_thread::sleep_for(milliseconds(300));
  BlockingPool pool(scramUser(), kMaxOpen, kLinger);
  Error error = pool.ping(soon());
  testServer()->exec("alter system reset ssl");
  testServer()->exec("select pg_reload_conf()");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_NE(error.message().find("does not support SSL"), std::string::npos) << error.message();
  EXPECT_FALSE(pool.ping(soon())) << "TLS back on";
}

// A listening socket that never accepts: a TCP connect succeeds through the
// backlog, and the TLS request is never answered.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(PoolConnect, ConnectTimeoutAndTheRequestLimitEndAConnectThatHangs) {
  REQUIRE_POSTGRES();
  {
    SilentServer silent;
    ScopedEnv port("PGPORT", std::to_string(silent.port).c_str());
    ScopedEnv timeout("PGCONNECT_TIMEOUT", "1");
    BlockingPool pool(scramUser(), kMaxOpen, kLinger);
    auto start = steady_clock::now();
    Error error = pool.ping(soon());
    auto took = steady_clock::now() - start;
    EXPECT_EQ(error.message(), "timeout expired");
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(3000));
  }
  {
    SilentServer silent;
    ScopedEnv port("PGPORT", std::to_string(silent.port).c_str());
    BlockingPool pool(scramUser(), kMaxOpen, kLinger);
    std::vector<std::string> row;
    auto start = steady_clock::now();
    Error error =
        pool.queryRow("select 1", WaitLimit{steady_clock::now() + milliseconds(200)}, 1, &row);
    auto took = steady_clock::now() - start;
    EXPECT_EQ(error.message(), "context deadline exceeded");
    EXPECT_LT(took, milliseconds(1500));
  }
}

// Runs `count` statements made by `sql` through the gate at once, each on a
// thread of its own; opens the gate once all of them wait there, so that
// they hold `count` connections together. Gives their values.
std::vector<std::string> burstThroughGate(BlockingPool& pool, int count,
                                          const std::string& values) {
  StatementGate gate;
  std::vector<std::string> answers(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { answers[i] = poolValue(pool, StatementGate::through(values)); });
  }
  EXPECT_TRUE(eventually([&] { return StatementGate::waiting() == count; }))
      << "the statements do not all run at once";
  gate.open();
  for (std::thread& thread : threads) thread.join();
  return answers;
}

TEST(PoolLifecycle, KeepsTwoIdleClosesIdleAtOnceAndBusyOnRelease) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  BlockingPool pool({"naj_md5", "md5-secret", "127.0.0.1", "naj"}, kMaxOpen, kLinger);
  // Four statements at once need four connections; two stay idle after.
  burstThroughGate(pool, 4, "'ok'");
  EXPECT_EQ(awaitBackends("naj_md5", 2), 2);

  // A statement running while the pool closes finishes normally; the idle
  // connections end at once, the busy one when its statement is done.
  std::string slow;
  {
    StatementGate gate;
    std::thread busy([&] { slow = poolValue(pool, StatementGate::through("'done'")); });
    ASSERT_TRUE(eventually([] { return StatementGate::waiting() == 1; }));
    pool.close();
    EXPECT_EQ(awaitBackends("naj_md5", 1), 1) << "the busy connection stays until released";
    gate.open();
    busy.join();
  }
  EXPECT_EQ(slow, "done");
  EXPECT_EQ(awaitBackends("naj_md5", 0), 0);

  std::vector<std::string> row;
  EXPECT_EQ(pool.queryRow("select 1", WaitLimit{}, 1, &row).message(), "sql: database is closed");
  EXPECT_EQ(pool.ping(soon()).message(), "sql: database is closed");
}

TEST(PoolLifecycle, RecoversFromAServerRestart) {
  REQUIRE_POSTGRES();
  BlockingPool pool(scramUser(), kMaxOpen, kLinger);
  burstThroughGate(pool, 2, "'ok'");

  // Both idle connections died with the server: the ping finds each broken,
  // discards it and succeeds on a third, new connection.
  ASSERT_TRUE(testServer()->stop());
  ASSERT_TRUE(testServer()->start());
  Error error = pool.ping(soon());
  EXPECT_FALSE(error) << error.message();

  // A statement is repeated the same way: each dead connection's failure
  // is a broken connection, not the statement's error.
  burstThroughGate(pool, 2, "'ok'");
  ASSERT_TRUE(testServer()->stop());
  ASSERT_TRUE(testServer()->start());
  EXPECT_EQ(poolValue(pool, "select 'after restart'"), "after restart");

  ASSERT_TRUE(testServer()->stop());
  error = pool.ping(soon());
  EXPECT_NE(error.message().find("Connection refused"), std::string::npos) << error.message();
  ASSERT_TRUE(testServer()->start());
  EXPECT_EQ(poolValue(pool, "select 'back'"), "back");
}

DatabaseConfig md5User() { return {"naj_md5", "md5-secret", "127.0.0.1", "naj"}; }

TEST(PoolBound, OpensNoMoreThanTheBoundAndShrinksToTwoIdleAfterABurst) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  BlockingPool pool(md5User(), 3, kLinger);
  std::atomic<bool> done{false};
  int serverPeak = 0;
  std::thread watch([&] {
    while (!done) {
      serverPeak = std::max(serverPeak, backendsOf("naj_md5"));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> burst;
  {
    StatementGate gate;
    for (int i = 0; i < 10; ++i) {
      burst.emplace_back([&] {
        if (poolValue(pool, StatementGate::through("'ok'")) == "ok") ++answered;
      });
    }
    // Three statements hold the three connections; the others queue up.
    EXPECT_TRUE(
        eventually([&] { return StatementGate::waiting() == 3 && pool.waitingCount() == 7; }));
    EXPECT_EQ(pool.openCount(), 3u);
    gate.open();
    for (std::thread& thread : burst) thread.join();
  }
  done = true;
  watch.join();
  EXPECT_EQ(answered.load(), 10) << "every statement waited for its place in the queue and ran";
  EXPECT_LE(serverPeak, 3);
  EXPECT_EQ(awaitBackends("naj_md5", 2), 2) << "two stay idle";
  EXPECT_EQ(pool.openCount(), 2u);
}

TEST(PoolBound, SurplusIdleConnectionsServeTheNextBurstThenCloseAfterTheLinger) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  BlockingPool pool(md5User(), 4, milliseconds(3000));
  auto burst = [&pool] {
    std::vector<std::string> pids = burstThroughGate(pool, 4, "pg_backend_pid()::text");
    return std::set<std::string>(pids.begin(), pids.end());
  };
  std::set<std::string> first = burst();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(burst(), first) << "the next burst reuses all four instead of reopening two";
  EXPECT_EQ(pool.openCount(), 4u);
  // The two beyond the idle ones close once they have been unused for the
  // linger; the other two stay.
  bool shrunk = false;
  for (int i = 0; i < 100 && !shrunk; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    shrunk = backendsOf("naj_md5") == 2;
  }
  EXPECT_TRUE(shrunk) << backendsOf("naj_md5") << " connections";
  EXPECT_EQ(pool.openCount(), 2u);
  std::set<std::string> third = burst();
  EXPECT_EQ(third.size(), 4u);
  size_t kept = 0;
  for (const std::string& pid : third) kept += first.count(pid);
  EXPECT_EQ(kept, 2u) << "two idle connections served again, two were opened anew";
}

// A statement on `pool` whose request gives up while its connect is still
// being started: the connect is held on the connector thread (its host's
// lookup waits), and once it is, the request's client goes. Runs on the
// calling coroutine's loop; gives the statement's error.
Task<Error> giveUpOnAHeldConnect(ConnectionPool& pool, HeldResolver& resolver) {
  CancelSignal clientGone;
  const WaitLimit limit{std::nullopt, &clientGone};
  std::vector<std::string> row;
  Task<Error> query = pool.queryRow("select 1", limit, 1, &row);
  while (resolver.waiting() == 0) {
    co_await SleepUntil(*EventLoop::current(), steady_clock::now() + milliseconds(1));
  }
  clientGone.fire();
  co_return co_await query;
}

DatabaseConfig heldMd5User() { return {"naj_md5", "md5-secret", kHeldHost, "naj"}; }

TEST(PoolBound, AConnectItsRequestGaveUpOnIsFinishedAndServesTheNextStatement) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  LoopThreads loops(1);
  auto pool = std::make_shared<ConnectionPool>(heldMd5User(), 1, kLinger);
  {
    HeldResolver resolver;
    EXPECT_EQ(loops.run([&] { return giveUpOnAHeldConnect(*pool, resolver); }).message(),
              "context canceled");
    EXPECT_EQ(pool->openCount(), 1u) << "the connect keeps its slot";
  }
  EXPECT_EQ(awaitBackends("naj_md5", 1), 1) << "the connect was finished without its request";
  std::vector<std::string> row;
  Error error = loops.run([&]() -> Task<Error> {
    co_return co_await pool->queryRow("select pg_backend_pid()::text", WaitLimit{}, 1, &row);
  });
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(
      testServer()->queryValue(
          "select count(*) from pg_stat_activity where usename = 'naj_md5' and pid = " + row.at(0),
          "postgres"),
      "1")
      << "the next statement ran on that connection";
  EXPECT_EQ(backendsOf("naj_md5"), 1);
  pool->close();

  // A connect given up on when the pool closes is closed too.
  auto closing = std::make_shared<ConnectionPool>(heldMd5User(), 1, kLinger);
  {
    HeldResolver resolver;
    EXPECT_EQ(loops.run([&] { return giveUpOnAHeldConnect(*closing, resolver); }).message(),
              "context canceled");
    closing->close();
  }
  EXPECT_TRUE(eventually([&] { return closing->openCount() == 0; }));
  EXPECT_EQ(awaitBackends("naj_md5", 0), 0);
}

// A task on a loop of its own gives up on a connect whose start is held on
// the connector thread: the loop ends at once (the connect is the
// connector's now, and nothing of it resumes on the loop), and the connect,
// finished there, keeps its slot and joins the pool's free connections.
TEST(PoolOnOwnLoop, TheLoopEndsWithoutWaitingForAConnectItsTaskGaveUpOn) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  auto pool = std::make_shared<ConnectionPool>(heldMd5User(), 1, kLinger);
  HeldResolver resolver;
  Error error = runOnOwnLoop([&] { return giveUpOnAHeldConnect(*pool, resolver); });
  EXPECT_EQ(error.message(), "context canceled");
  EXPECT_EQ(resolver.waiting(), 1) << "the loop ended only once the connect had gone on";
  EXPECT_EQ(pool->openCount(), 1u) << "the connect keeps its slot";
  resolver.release();
  EXPECT_EQ(awaitBackends("naj_md5", 1), 1) << "the connect was finished on the connector";
  EXPECT_EQ(pool->openCount(), 1u);
  pool->close();
  EXPECT_EQ(awaitBackends("naj_md5", 0), 0);
  EXPECT_TRUE(eventually([&] { return pool->openCount() == 0; }));
}

TEST(PoolBound, AFreedConnectionGoesToTheLongestWaitingAndIsReused) {
  REQUIRE_POSTGRES();
  BlockingPool pool(scramUser(), 1, kLinger);
  StatementGate gate;
  std::string holderPid;
  std::thread holder(
      [&] { holderPid = poolValue(pool, StatementGate::through("pg_backend_pid()::text")); });
  ASSERT_TRUE(eventually([&] { return StatementGate::waiting() == 1; }));
  // Each statement reports its server process and when it ran; with one
  // connection they run one after another, in the order of the hand-over.
  const int waiters = 3;
  std::vector<std::string> ran(waiters);
  std::vector<std::thread> queue;
  for (int i = 0; i < waiters; ++i) {
    queue.emplace_back([&, i] {
      ran[i] = poolValue(pool,
                         "select pg_backend_pid()::text || ' ' || "
                         "to_char(clock_timestamp(), 'HH24MISSUS')");
    });
    ASSERT_TRUE(eventually([&] { return pool.waitingCount() == static_cast<size_t>(i + 1); }))
        << "waiter " << i << " is not queued";
  }
  gate.open();
  holder.join();
  for (std::thread& thread : queue) thread.join();
  ASSERT_FALSE(holderPid.empty());
  for (int i = 0; i < waiters; ++i) {
    EXPECT_EQ(ran[i].substr(0, ran[i].find(' ')), holderPid)
        << "waiter " << i << " got a new connection";
    if (i > 0) {
      EXPECT_LT(ran[i - 1].substr(ran[i - 1].find(' ')), ran[i].substr(ran[i].find(' ')))
          << "waiter " << i << " ran before waiter " << i - 1;
    }
  }
}

TEST(PoolBound, AWaitEndsAtTheLimitOrWhenThePoolCloses) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  BlockingPool pool(md5User(), 1, kLinger);
  StatementGate gate;
  std::atomic<bool> holderDone{false};
  std::string held;
  std::thread holder([&] {
    held = poolValue(pool, StatementGate::through("'held'"));
    holderDone = true;
  });
  ASSERT_TRUE(eventually([&] { return StatementGate::waiting() == 1; }));

  std::vector<std::string> row;
  EXPECT_EQ(pool.queryRow("select 1", WaitLimit{steady_clock::now() + milliseconds(200)}, 1, &row)
                .message(),
            "context deadline exceeded");
  EXPECT_EQ(pool.waitingCount(), 0u);
  EXPECT_EQ(backendsOf("naj_md5"), 1) << "the waiting request opened a connection";

  Error closedError;
  std::thread waiter([&] {
    std::vector<std::string> ignored;
    closedError = pool.queryRow("select 1", WaitLimit{}, 1, &ignored);
  });
  ASSERT_TRUE(eventually([&] { return pool.waitingCount() == 1; }));
  pool.close();
  waiter.join();
  EXPECT_FALSE(holderDone) << "the waiter was released only when the statement ended";
  EXPECT_EQ(closedError.message(), "sql: database is closed");
  EXPECT_EQ(closedError.kind(), ErrorKind::kClosed) << "nothing went out before the close";
  gate.open();
  holder.join();
  EXPECT_EQ(held, "held") << "the running statement finished on the closed pool";
  EXPECT_EQ(awaitBackends("naj_md5", 0), 0);
  EXPECT_EQ(pool.openCount(), 0u);
}

// A statement whose coroutine is destroyed while it waits (its loop stopped)
// gives its connection back closed: its state is unknown.
TEST(PoolLifecycle, AConnectionIsClosedWhenItsOperationIsDestroyedMidStatement) {
  REQUIRE_POSTGRES();
  ASSERT_EQ(awaitBackends("naj_md5", 0), 0);
  BlockingPool pool(md5User(), kMaxOpen, kLinger);
  ASSERT_EQ(poolValue(pool, "select 'warm'"), "warm");
  ASSERT_EQ(awaitBackends("naj_md5", 1), 1);
  {
    std::unique_ptr<EventLoop> loop;
    ASSERT_FALSE(EventLoop::create(&loop));
    std::vector<std::string> row;
    const WaitLimit noLimit;
    // Short: the server notices the closed socket only when it answers.
    const std::string sleep = "select pg_sleep(0.3)::text";
    auto query = std::make_unique<Task<Error>>([&] {
      EventLoop::Entered entered(*loop);
      return pool.pool().queryRow(sleep, noLimit, 1, &row);
    }());
    loop->runOnce(milliseconds(100));
    ASSERT_FALSE(query->done());
    query.reset();  // destroys the waiting coroutines, the lease among them
  }
  EXPECT_EQ(awaitBackends("naj_md5", 0), 0) << "the connection leaked";
  EXPECT_EQ(pool.openCount(), 0u);
  EXPECT_EQ(poolValue(pool, "select 'again'"), "again");
}

// The table of `props` as the configuration file would give it.
Published<PropertyTable> table(const std::string& text) {
  auto parsed = std::make_shared<PropertyTable>();
  Error error = parseProperties(text, parsed.get());
  EXPECT_FALSE(error) << error.message();
  return Published<PropertyTable>(parsed);
}

TEST(InitDbConnection, MissingKeysChangeNothingAndLogNothing) {
  REQUIRE_POSTGRES();
  DatabaseLock dbLock;
  std::shared_ptr<ConnectionPool> db =
      std::make_shared<ConnectionPool>(scramUser(), kMaxOpen, kLinger);
  ConnectionPool* before = db.get();
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"PGHOST=127.0.0.1\nDBUSER=u\nDBPASS=p\n", "Failed to read database name"},
      {"PTBASE=naj\nDBUSER=u\nDBPASS=p\n", "Failed to read database host"},
      {"PTBASE=naj\nPGHOST=127.0.0.1\nDBPASS=p\n", "Failed to read database user"},
      {"PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=u\n", "Failed to read database pass"},
  };
  StderrCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(connectDatabaseFromThread(table(c.text), db, dbLock, kBounds).message(), c.error);
  }
  EXPECT_EQ(connectDatabaseFromThread(Published<PropertyTable>(), db, dbLock, kBounds).message(),
            "Failed to read database name");
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(db.get(), before);
  EXPECT_FALSE(BlockingPool::pingOnOwnLoop(*db, soon())) << "the previous pool stays open";
  // The lock is free again on every way out.
  EXPECT_FALSE(dbLock.heldByARun());
}

TEST(InitDbConnection, ReplacesAndClosesThePreviousPool) {
  REQUIRE_POSTGRES();
  DatabaseLock dbLock;
  std::shared_ptr<ConnectionPool> db;
  const std::string config =
      "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=scram-secret\n";
  {
    StderrCapture log;
    EXPECT_FALSE(connectDatabaseFromThread(table(config), db, dbLock, kBounds));
    EXPECT_NE(log.text().find(" Connecting to database: 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(log.text().find(" Connected to database\n"), std::string::npos);
    EXPECT_EQ(log.text().find("Closing"), std::string::npos);
  }
  ASSERT_TRUE(db);
  std::shared_ptr<ConnectionPool> first = db;

  // A second run whose ping fails: the previous pool is closed first, the
  // new one is kept, and the password appears nowhere in the log.
  const std::string secret = "not-the-Password-5521";
  StderrCapture log;
  Error error = connectDatabaseFromThread(
      table("PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=" + secret + "\n"), db, dbLock,
      kBounds);
  EXPECT_NE(error.message().find("password authentication failed"), std::string::npos)
      << error.message();
  std::string text = log.text();
  size_t closing = text.find(" Closing previous database connection\n");
  size_t connecting = text.find(" Connecting to database: 127.0.0.1\n");
  EXPECT_NE(closing, std::string::npos) << text;
  EXPECT_LT(closing, connecting) << text;
  EXPECT_EQ(text.find("Connected to database"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_NE(db, first);
  ASSERT_TRUE(db);
  EXPECT_EQ(BlockingPool::pingOnOwnLoop(*first, soon()).message(), "sql: database is closed");
}

// A server that accepts and then says nothing: the check of a run ends at
// its bound, and a request that meanwhile wants dbLock gives up at its own
// limit instead of waiting for the run.
TEST(InitDbConnection, AStalledServerEndsTheCheckAndNeverHoldsARequestPastItsLimit) {
  REQUIRE_POSTGRES();
  SilentServer silent;
  ScopedEnv port("PGPORT", std::to_string(silent.port).c_str());
  DatabaseLock dbLock;
  std::shared_ptr<ConnectionPool> db;
  StderrCapture log;
  std::atomic<bool> checkEnded{false};
  Error checkError;
  std::thread reload([&] {
    checkError = connectDatabaseFromThread(
        table("PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=scram-secret\n"), db, dbLock,
        PoolBounds{kMaxOpen, kLinger, milliseconds(3000)});
    checkEnded = true;
  });
  ASSERT_TRUE(eventually([&] { return dbLock.heldByARun(); }));
  Request request;
  request.method = "GET";
  RecordingWriter writer;
  const std::function<Task<Error>()> refuse = []() -> Task<Error> {
    co_return Error("unexpected connect");
  };
  runOnLoop([&] { return answerMgrCert(writer, request, db, dbLock, refuse, milliseconds(300)); });
  EXPECT_FALSE(checkEnded) << "the request waited for the run's check";
  EXPECT_EQ(writer.status, 500);
  EXPECT_EQ(writer.body, "Error retrieving certificate information\n");
  reload.join();
  EXPECT_EQ(checkError.message(), "timeout expired");
  EXPECT_TRUE(db) << "the new pool stays, as after any failed ping";
  EXPECT_NE(
      log.text().find(" Error retrieving certificate information: context deadline exceeded\n"),
      std::string::npos)
      << log.text();
}

}  // namespace
