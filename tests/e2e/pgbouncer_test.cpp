// The service behind a connection pooler, as operators run several instances
// against one server: a real PgBouncer of the test's own between the service
// and the test database, with the settings such an installation uses
// (transaction pooling, TLS required of clients, SCRAM,
// ignore_startup_parameters = extra_float_digits).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kCertificateBody = std::string("SOAP_URI: https://") + kSampleInviteUrl +
                                     "/axis/services/IHostRegistrationService\n" +
                                     kSampleCertificate;
const char kCertificateError[] = "Error retrieving certificate information\n";
const char kRetrievalPrefix[] = "Error retrieving certificate information: ";
// The service's bound on open database connections.
const size_t kBound = 8;
// How soon certificates must be served again once a new pooler is started.
// Nothing is left to wait for then but the pooler's own start: a request
// finds the pool's connections to the old process closed, drops them and
// connects anew (about 60 ms from the pooler's launch to the first
// certificate here, most of it the pooler's start). The bound is far above
// that, so that only a service that does not come back, or that waits for a
// limit of its own first, fails it.
constexpr Duration kBackWithin = 2s;

// The service's environment: every connection goes to the pooler.
ServiceOptions behindThePooler(std::vector<std::string> environment = {}) {
  environment.push_back("PGPORT=" + std::to_string(PgBouncer::kPort));
  return ServiceOptions{{}, environment};
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string serverLog() { return readFile(database().dataDir + "/server.log"); }

// The server backends of `user` waiting for a lock.
int lockWaiters(const std::string& user) {
  return std::stoi(runSql(
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND usename = '" +
      user + "'"));
}

bool tableLockGranted() {
  return runSql(
             "SELECT count(*) FROM pg_locks WHERE granted AND mode = 'AccessExclusiveLock' AND "
             "relation = 'naj_config.globaloptions'::regclass") == "1\n";
}

// One certificate request of a load.
struct Outcome {
  Clock::time_point sent;
  Clock::time_point answered;
  int status = 0;  // 0: no answer came
  bool exact = false;
};

// Clients that each ask for the certificate again and again on a keep-alive
// connection of their own, until they have `perClient` answers or are
// stopped. Bounded either way: a client gives up on its first missing
// answer and after a minute in all.
class CertificateLoad {
 public:
  CertificateLoad(int clients, size_t perClient) : perClient_(perClient) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { run(); });
  }
  ~CertificateLoad() { stop(); }

  // Waits for the clients to end by themselves.
  void finish() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Stops the clients after their current request and waits for them.
  void stop() {
    stopping_ = true;
    finish();
  }
  // Every request's outcome; complete once stop() has returned.
  std::vector<Outcome> outcomes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcomes_;
  }

 private:
  void run() {
    const std::string request = requestText("GET", "/download/mgrcert");
    const Clock::time_point end = Clock::now() + std::chrono::minutes(1);
    Connection conn;
    std::vector<Outcome> mine;
    while (!stopping_ && (perClient_ == 0 || mine.size() < perClient_) && Clock::now() < end) {
      Outcome outcome;
      outcome.sent = Clock::now();
      conn.send(request);
      std::optional<Answer> answer = conn.readAnswer(false, 10s);
      outcome.answered = Clock::now();
      if (answer) {
        outcome.status = answer->status;
        outcome.exact = answer->body ==
                        (answer->status == 200 ? kCertificateBody : std::string(kCertificateError));
      }
      mine.push_back(outcome);
      if (!answer) break;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    outcomes_.insert(outcomes_.end(), mine.begin(), mine.end());
  }

  const size_t perClient_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;  // last: started once the rest exists
};

class PgBouncerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(pooler.start());
  }

  // The pooler's client connections that are the service's.
  std::vector<std::map<std::string, std::string>> serviceClients() const {
    std::vector<std::map<std::string, std::string>> clients;
    for (auto& row : pooler.admin("SHOW CLIENTS")) {
      if (row["user"] == "naj_scram" && row["database"] == "naj") clients.push_back(row);
    }
    return clients;
  }

  PgBouncer pooler;
};

// With the pooler's usual settings the service starts and serves, over TLS:
// it sends no start-up parameter that the pooler does not know. What an
// operator adds through the environment reaches the pooler too, which
// refuses what it does not know.
TEST_F(PgBouncerTest, TheServiceStartsBehindAStockPooler) {
  struct Case {
    std::string variable;  // "NAME=value"; empty: none
    const char* error;     // what the failed start names; nullptr: it starts
  };
  const Case cases[] = {
      {"", nullptr},
      // timezone is a parameter of its own, which the pooler knows.
      {"PGTZ=Asia/Tokyo", nullptr},
      // The pooler's certificate verifies against itself, not another.
      {"PGSSLROOTCERT=" + pooler.certificateFile(), nullptr},
      {"PGSSLROOTCERT=" + database().dataDir + "/other-ca.crt", "certificate verify failed"},
      {"PGOPTIONS=-c search_path=naj_config", "unsupported startup parameter: options"},
      {"PGGEQO=off", "unsupported startup parameter: geqo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.empty() ? "no variable" : c.variable);
    Service service(behindThePooler(c.variable.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.variable}));
    if (c.error != nullptr) {
      service.launch();
      ASSERT_TRUE(service.waitForExit(exitedWith(1)));
      std::vector<std::string> messages = service.logMessages();
      ASSERT_FALSE(messages.empty());
      EXPECT_TRUE(messages.back().starts_with("Failed to initialize service: ")) << messages.back();
      EXPECT_NE(messages.back().find(c.error), std::string::npos) << messages.back();
      continue;
    }
    ASSERT_TRUE(service.start());
    Answer answer = fetch("/download/mgrcert");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kCertificateBody);
    // The pool keeps the connection: the pooler shows it, with TLS.
    std::vector<std::map<std::string, std::string>> clients = serviceClients();
    ASSERT_FALSE(clients.empty());
    for (auto& client : clients) EXPECT_TRUE(client["tls"].starts_with("TLSv1.")) << client["tls"];
  }
}

TEST_F(PgBouncerTest, CertificatesUnderConcurrentLoadAreAllExact) {
  Service service(behindThePooler());
  ASSERT_TRUE(service.start());
  const int clients = 16;
  const size_t perClient = 250;
  // The pooler's view while the load runs: how many client connections are
  // the service's, and whether each uses TLS.
  std::atomic<bool> done{false};
  size_t peak = 0;
  size_t samples = 0;
  std::vector<std::string> withoutTls;
  std::thread watch([&] {
    while (!done) {
      std::vector<std::map<std::string, std::string>> seen = serviceClients();
      peak = std::max(peak, seen.size());
      ++samples;
      for (auto& client : seen) {
        if (!client["tls"].starts_with("TLSv1.")) withoutTls.push_back(client["tls"]);
      }
    }
  });
  CertificateLoad load(clients, perClient);
  load.finish();
  done = true;
  watch.join();

  std::vector<Outcome> outcomes = load.outcomes();
  ASSERT_EQ(outcomes.size(), clients * perClient);
  size_t exact = 0;
  for (const Outcome& outcome : outcomes) exact += outcome.status == 200 && outcome.exact;
  EXPECT_EQ(exact, outcomes.size()) << "certificates that were not answered exactly";
  EXPECT_LE(peak, kBound) << "client connections of the service at the pooler";
  EXPECT_GT(peak, 0u) << "the pooler never showed a connection of the service";
  EXPECT_EQ(withoutTls, std::vector<std::string>{});
  std::printf(
      "%zu certificate requests from %d clients: %zu exact; at most %zu connections at the "
      "pooler in %zu looks\n",
      outcomes.size(), clients, exact, peak, samples);
  std::fflush(stdout);
}

// The statements wait for a lock that a superuser holds. Each request's
// limit passes, and its CancelRequest, sent to the pooler with the key the
// pooler gave, ends exactly that request's statement at the server: the
// lock is still held, yet none of the service's backends waits any more,
// while another session waiting for the same lock is left alone.
TEST_F(PgBouncerTest, TheLimitsCancelReachesTheBackendThroughThePooler) {
  Service service(behindThePooler());
  ASSERT_TRUE(service.start());
  ASSERT_EQ(fetch("/download/mgrcert").status, 200);
  const size_t cancelsBefore = occurrences(serverLog(), "canceling statement due to user request");

  TableLock lock;
  ASSERT_TRUE(lock.held());
  ASSERT_TRUE(eventually(tableLockGranted));
  CommandResult bystander;
  std::thread bystanderSession([&] {
    const Database& db = database();
    bystander = runCommand(
        {"psql", "-X", "-q", "-A", "-t", "-h", db.socketDir, "-p", std::to_string(db.port), "-U",
         "postgres", "-d", "naj", "-c", "SELECT count(*) FROM naj_config.globaloptions"},
        {}, kWatchdog);
  });
  EXPECT_TRUE(eventually([] { return lockWaiters("postgres") == 1; }));

  const size_t mark = service.logMessages().size();
  const int requests = 3;
  std::vector<Answer> answers(requests);
  std::vector<std::thread> senders;
  for (Answer& answer : answers) {
    senders.emplace_back([&answer] { answer = fetch("/download/mgrcert"); });
  }
  for (std::thread& sender : senders) sender.join();
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, kCertificateError);
  }
  int cancelled = 0;
  for (const std::string& message : service.logMessages()) {
    if (!message.starts_with(kRetrievalPrefix)) continue;
    EXPECT_NE(message.find("(SQLSTATE 57014)"), std::string::npos) << message;
    ++cancelled;
  }
  EXPECT_EQ(cancelled, requests) << "log lines after line " << mark;

  // The lock is still held: only a cancel ends the service's waits.
  EXPECT_TRUE(eventually([] { return lockWaiters("naj_scram") == 0; }))
      << lockWaiters("naj_scram") << " backends of the service still wait";
  EXPECT_TRUE(eventually([&] {
    return occurrences(serverLog(), "canceling statement due to user request") ==
           cancelsBefore + requests;
  })) << serverLog();
  EXPECT_EQ(lockWaiters("postgres"), 1) << "the bystander's statement was cancelled too";

  lock.release();
  bystanderSession.join();
  EXPECT_EQ(bystander.exitCode(), 0) << bystander.err;
  EXPECT_EQ(bystander.out, "1\n");
  EXPECT_EQ(occurrences(serverLog(), "canceling statement due to user request"),
            cancelsBefore + requests);
  Answer after = fetch("/download/mgrcert");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, kCertificateBody);
}

// The pooler ends (killed, or told to stop at once) and comes back while
// certificates are asked for without pause. Meanwhile requests fail with
// 500 and the service stays up; once the new pooler listens, certificates
// are back within kBackWithin, and every request sent after the first one
// that is back is answered exactly.
TEST_F(PgBouncerTest, CertificatesComeBackAfterThePoolerRestartsUnderLoad) {
  Service service(behindThePooler());
  ASSERT_TRUE(service.start());
  for (int signalNumber : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signalNumber == SIGKILL ? "killed" : "stopped at once");
    CertificateLoad load(16, 0);
    std::this_thread::sleep_for(300ms);
    const Clock::time_point stopped = Clock::now();
    pooler.stop(signalNumber);
    std::this_thread::sleep_for(300ms);
    const Clock::time_point restarted = Clock::now();
    ASSERT_TRUE(pooler.start());
    std::this_thread::sleep_for(kBackWithin + 500ms);
    load.stop();
    ASSERT_TRUE(service.running()) << service.processLog();

    std::vector<Outcome> outcomes = load.outcomes();
    std::sort(outcomes.begin(), outcomes.end(),
              [](const Outcome& a, const Outcome& b) { return a.answered < b.answered; });
    std::optional<Clock::time_point> back;
    size_t before = 0;
    size_t failedMeanwhile = 0;
    size_t after = 0;
    size_t unanswered = 0;
    size_t otherBodies = 0;
    size_t failedBefore = 0;
    size_t failedAfter = 0;
    for (const Outcome& outcome : outcomes) {
      if (outcome.status == 0) {
        ++unanswered;
        continue;
      }
      otherBodies += !outcome.exact;
      const bool ok = outcome.status == 200;
      if (outcome.answered < stopped) {
        ++before;
        failedBefore += !ok;
      } else if (back && outcome.sent > *back) {
        ++after;
        failedAfter += !ok;
      } else if (!back && ok && outcome.sent >= restarted) {
        back = outcome.answered;
      } else {
        failedMeanwhile += !ok;
      }
    }
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(otherBodies, 0u) << "answers with another body than the certificate or the error";
    EXPECT_EQ(failedBefore, 0u) << "failures before the pooler ended";
    EXPECT_EQ(failedAfter, 0u) << "failures of requests sent after certificates were back";
    ASSERT_TRUE(back) << "no certificate after the restart";
    EXPECT_LE(*back - restarted, kBackWithin);
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
    std::printf(
        "%s: %zu requests answered before, %zu failed while it was away, certificates back %lld "
        "ms after the restart began, %zu requests sent after that\n",
        signalNumber == SIGKILL ? "killed" : "stopped at once", before, failedMeanwhile,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*back - restarted).count()),
        after);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace e2e
