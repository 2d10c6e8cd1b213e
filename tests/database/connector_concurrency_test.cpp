// A login's costly step holds no request loop: a connect's SCRAM hash runs
// on the connector thread while the loop of the request that waits for it
// goes on answering. A fake server plays the SCRAM-SHA-256 exchange and
// stops in its middle at the test's word; the connect is the pool's own, as
// a certificate request makes it.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection_pool.h"
#include "database/libpq_environment.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "support/fake_postgres.h"
#include "support/loop_threads.h"

namespace {

using namespace naj;

constexpr char kRefusal[] = "fake server: the client's proof arrived";
// The hash the client has to make for its proof (PBKDF2-HMAC-SHA256 over
// this many rounds) takes a fifth of a second on a machine of today, and
// many times that in a sanitizer build: far longer than the loop needs to
// answer, so an answer that comes only after the hash (the client's next
// message already sent) shows that the loop did the hash. (More rounds
// would take a loaded sanitizer build past the pool's 30 s for a connect.)
constexpr int kIterations = 300000;
// How long the server waits for the client's proof: the hash takes what it
// takes, and a sanitizer build under load makes it slower still.
constexpr timeval kHashWait{300, 0};

// The server's part up to the client's final SCRAM message, halted at two
// steps until the test lets it go on: once the client's first message is in
// (the client waits for the server), and once the server's first message is
// out (the client hashes).
class StalledScram {
 public:
  enum class Step { kStarting, kClientFirstIn, kServerFirstOut, kEnded };

  StalledScram() : server_([this](int conn) { serve(conn); }) {}
  ~StalledScram() {
    goOn();
    server_.finish();
  }

  const std::string& socketDir() const { return server_.socketDir(); }

  // Waits until the server has reached `step` (or ended).
  bool awaitStep(Step step) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, FakePostgres::kSafetyStop,
                      [&] { return step_ == step || step_ == Step::kEnded; });
    return step_ == step;
  }
  // Lets the server go on from the step where it halted.
  void goOn() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // Whether the client has sent anything that the server has not read yet.
  bool clientSpoke() {
    std::lock_guard lock(mutex_);
    int pending = 0;
    return conn_ >= 0 && ::ioctl(conn_, FIONREAD, &pending) == 0 && pending > 0;
  }
  // Waits for the server's end; then clientFinal is valid.
  void finish() { server_.finish(); }
  // The client's final message.
  std::optional<std::string> clientFinal;

 private:
  void serve(int conn) {
    {
      std::lock_guard lock(mutex_);
      conn_ = conn;
    }
    run(conn);
    std::lock_guard lock(mutex_);
    conn_ = -1;
    step_ = Step::kEnded;
    changed_.notify_all();
  }

  void run(int conn) {
    if (!FakePostgres::readStartupMessage(conn)) return;
    FakePostgres::send(
        conn, FakePostgres::message('R', FakePostgres::int32(10) + "SCRAM-SHA-256" + '\0' + '\0'));
    // SASLInitialResponse: the mechanism, the length of the data, then
    // "n,,n=,r=<client nonce>".
    std::optional<FakePostgres::Message> first = FakePostgres::readMessage(conn);
    if (!first || first->type != 'p') return;
    size_t nonce = first->body.find("r=");
    if (nonce == std::string::npos) return;
    reach(Step::kClientFirstIn);
    if (!halt()) return;
    const std::string serverFirst = "r=" + first->body.substr(nonce + 2) + "fakeserver" +
                                    ",s=c2FsdHNhbHRzYWx0c2FsdA==,i=" + std::to_string(kIterations);
    FakePostgres::send(conn, FakePostgres::message('R', FakePostgres::int32(11) + serverFirst));
    reach(Step::kServerFirstOut);
    if (!halt()) return;
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &kHashWait, sizeof kHashWait);
    std::optional<FakePostgres::Message> final = FakePostgres::readMessage(conn);
    if (!final || final->type != 'p') return;
    clientFinal = final->body;
    FakePostgres::send(conn, FakePostgres::errorResponse(kRefusal));
  }

  void reach(Step step) {
    std::lock_guard lock(mutex_);
    step_ = step;
    changed_.notify_all();
  }
  // Waits for goOn(); false when it did not come.
  bool halt() {
    std::unique_lock lock(mutex_);
    const int wanted = ++halts_;
    return changed_.wait_for(lock, FakePostgres::kSafetyStop, [&] { return released_ >= wanted; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Step step_ = Step::kStarting;
  int halts_ = 0;
  int released_ = 0;
  int conn_ = -1;
  FakePostgres server_;  // last: its thread ends before the rest goes
};

// A task that takes one turn of its loop and ends.
Task<Error> oneTurn() {
  co_await YieldTurn{*EventLoop::current()};
  co_return Error();
}

TEST(LoginOffTheLoops, ARequestLoopAnswersWhileItsConnectHashesTheSCRAMProof) {
  prepareLibpqEnvironment();
  StalledScram server;
  LoopThreads loop(1);
  auto pool = std::make_shared<ConnectionPool>(
      DatabaseConfig{"naj", "secret", server.socketDir(), "najdb"}, 1, std::chrono::seconds(1));
  // The request: a statement on the loop, which connects first and waits
  // for its connect.
  Error requestError;
  std::thread request([&] {
    requestError = loop.run([&]() -> Task<Error> {
      std::vector<std::string> row;
      co_return co_await pool->queryRow("select 1", WaitLimit{}, 1, &row);
    });
  });

  // In the middle of the exchange the client only waits for the server:
  // the loop answers either way.
  ASSERT_TRUE(server.awaitStep(StalledScram::Step::kClientFirstIn));
  EXPECT_FALSE(loop.run(oneTurn));
  // Now the client hashes; the loop must answer before the client's next
  // message has come.
  server.goOn();
  ASSERT_TRUE(server.awaitStep(StalledScram::Step::kServerFirstOut));
  EXPECT_FALSE(loop.run(oneTurn));
  EXPECT_FALSE(server.clientSpoke())
      << "the loop answered only once the connect had finished its hash";

  server.goOn();
  request.join();
  server.finish();
  // The exchange went to its end: the client's proof came, and the server's
  // refusal is the request's error, word for word.
  ASSERT_TRUE(server.clientFinal);
  EXPECT_NE(server.clientFinal->find(",p="), std::string::npos) << *server.clientFinal;
  EXPECT_NE(requestError.message().find(kRefusal), std::string::npos) << requestError.message();
  EXPECT_EQ(pool->openCount(), 0u) << "the failed connect freed its slot";
}

}  // namespace
