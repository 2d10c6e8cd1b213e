// The queued wait: a coroutine's place in a first-come queue that another
// thread serves, within a limit. A small queue of the test's own serves
// numbers; it says what joining, leaving and giving back are, as the pool's,
// dbLock's and the connector's queues do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/event_loop.h"
#include "runtime/queued_wait.h"
#include "runtime/task.h"
#include "support/run_task.h"

namespace {

using namespace naj;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NumberQueue;

// A wait for a number from a NumberQueue.
class NumberWait final : public QueuedWait {
 public:
  NumberWait(NumberQueue& queue, const WaitLimit& limit) : QueuedWait(limit), queue_(queue) {}
  ~NumberWait() { withdrawIfWaiting(); }

  int number = 0;  // the outcome: the number it was served

 private:
  bool join() override;
  bool leave() override;
  void giveBack() override;

  NumberQueue& queue_;
};

// Serves numbers to its waits, first come first served, from any thread.
class NumberQueue {
 public:
  // Serves the longest waiting wait `number`; false when none waits.
  bool serve(int number) {
    MutexLock hold(mutex_);
    if (waiting_.empty()) return false;
    NumberWait* next = waiting_.front();
    waiting_.pop_front();
    next->number = number;
    next->served();
    return true;
  }
  size_t waiting() {
    MutexLock hold(mutex_);
    return waiting_.size();
  }
  // Numbers handed back by waits destroyed after they were served.
  std::vector<int> givenBack() {
    MutexLock hold(mutex_);
    return givenBack_;
  }
  // Runs just before a wait takes the lock to leave: where a test puts a
  // serve that comes in the same instant as the wait's limit.
  std::function<void()> beforeLeave;

 private:
  friend class NumberWait;
  Mutex mutex_;
  std::deque<NumberWait*> waiting_ GUARDED_BY(mutex_);
  std::vector<int> givenBack_ GUARDED_BY(mutex_);
};

bool NumberWait::join() {
  MutexLock hold(queue_.mutex_);
  queue_.waiting_.push_back(this);
  return true;
}

bool NumberWait::leave() {
  if (queue_.beforeLeave) queue_.beforeLeave();
  MutexLock hold(queue_.mutex_);
  auto queued = std::find(queue_.waiting_.begin(), queue_.waiting_.end(), this);
  if (queued == queue_.waiting_.end()) return false;
  queue_.waiting_.erase(queued);
  return true;
}

void NumberWait::giveBack() {
  MutexLock hold(queue_.mutex_);
  queue_.givenBack_.push_back(number);
}

// What one wait brought.
struct Outcome {
  bool served = false;
  int number = 0;
  std::thread::id resumedOn;
};

Task<Outcome> waitForNumber(NumberQueue& queue, WaitLimit limit) {
  NumberWait wait(queue, limit);
  Outcome outcome;
  outcome.served = co_await wait;
  outcome.number = wait.number;
  outcome.resumedOn = std::this_thread::get_id();
  co_return outcome;
}

// Waits until `condition` holds.
template <typename Condition>
void awaitTrue(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(QueuedWait, AWaitServedFromAnotherThreadResumesOnItsLoopWithItsOutcome) {
  NumberQueue queue;
  std::thread server([&] {
    awaitTrue([&] { return queue.waiting() == 1; });
    EXPECT_TRUE(queue.serve(42));
  });
  Outcome outcome = runOnLoop([&] { return waitForNumber(queue, WaitLimit{}); });
  server.join();
  EXPECT_TRUE(outcome.served);
  EXPECT_EQ(outcome.number, 42);
  EXPECT_EQ(outcome.resumedOn, std::this_thread::get_id()) << "not resumed on its loop";
}

TEST(QueuedWait, ALimitThatEndsTheWaitTakesItOffTheQueue) {
  NumberQueue queue;
  // A deadline, and a client gone while it waits.
  Outcome timedOut = runOnLoop([&] { return waitForNumber(queue, {Clock::now() + 20ms}); });
  EXPECT_FALSE(timedOut.served);
  EXPECT_EQ(queue.waiting(), 0u);

  CancelSignal clientGone;
  Outcome cancelled = runOnLoop([&]() -> Task<Outcome> {
    Task<Outcome> waiting = waitForNumber(queue, {std::nullopt, &clientGone});
    EXPECT_EQ(queue.waiting(), 1u);
    clientGone.fire();
    co_return co_await waiting;
  });
  EXPECT_FALSE(cancelled.served);
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_FALSE(queue.serve(1)) << "a withdrawn wait was served";

  // A limit that has ended before the wait starts ends it at once.
  Outcome late = runOnLoop([&] { return waitForNumber(queue, {Clock::now() - 1ms}); });
  EXPECT_FALSE(late.served);
  EXPECT_EQ(queue.waiting(), 0u);
}

// A serve and the limit in the same instant: the limit has ended the wait
// on the loop, and the serve comes before the wait takes the lock to leave.
// The serve wins, and the coroutine is resumed once, by it. In the other
// order the wait leaves first and the serve finds nobody.
TEST(QueuedWait, OfAServeAndTheLimitInTheSameInstantTheFirstToTheLockWins) {
  struct Case {
    const char* name;
    bool serveFirst;
  };
  for (const Case c : {Case{"serve first", true}, Case{"limit first", false}}) {
    NumberQueue queue;
    std::atomic<bool> serveNow{false}, serveDone{false};
    bool servedSomeone = false;
    std::thread server([&] {
      awaitTrue([&] { return serveNow.load(); });
      servedSomeone = queue.serve(7);
      serveDone = true;
    });
    queue.beforeLeave = [&] {
      if (!c.serveFirst) return;
      serveNow = true;
      awaitTrue([&] { return serveDone.load(); });
    };
    Outcome outcome = runOnLoop([&] { return waitForNumber(queue, {Clock::now() + 5ms}); });
    if (!c.serveFirst) serveNow = true;
    server.join();
    EXPECT_EQ(outcome.served, c.serveFirst) << c.name;
    EXPECT_EQ(outcome.number, c.serveFirst ? 7 : 0) << c.name;
    EXPECT_EQ(servedSomeone, c.serveFirst) << c.name;
    EXPECT_EQ(queue.waiting(), 0u) << c.name;
  }
}

// The same race left to the threads, many times: the server serves at
// about the instant the wait's limit passes. Each wait is served or
// withdrawn, never both, and its coroutine resumes once either way.
TEST(QueuedWait, ServesAndLimitsRacedFromTwoThreadsEndEachWaitOnce) {
  NumberQueue queue;
  constexpr int kRounds = 200;
  std::atomic<int> round{-1}, roundServed{-1}, servedByServer{0};
  std::atomic<Clock::time_point> limitAt{Clock::time_point{}};
  std::thread server([&] {
    for (int i = 0; i < kRounds; ++i) {
      awaitTrue([&] { return round == i; });
      awaitTrue([&] { return Clock::now() >= limitAt.load(); });
      if (queue.serve(i)) ++servedByServer;
      roundServed = i;
    }
  });
  int servedWaits = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Clock::time_point limit = Clock::now() + 1ms;
    limitAt = limit;
    round = i;
    Outcome outcome = runOnLoop([&] { return waitForNumber(queue, {limit}); });
    if (outcome.served) {
      ++servedWaits;
      EXPECT_EQ(outcome.number, i);
    }
    awaitTrue([&] { return roundServed == i; });
    EXPECT_EQ(queue.waiting(), 0u) << "round " << i;
  }
  server.join();
  EXPECT_EQ(servedWaits, servedByServer.load()) << "a serve got lost, or one was doubled";
}

// Destroyed while it waits, as when its loop ends: off the queue and no
// outside work left when still queued; when the serve came first, the
// resume does nothing and what it was served is handed back.
TEST(QueuedWait, AWaitDestroyedWhileItWaitsLeavesNothingBehind) {
  for (bool servedFirst : {false, true}) {
    NumberQueue queue;
    std::unique_ptr<EventLoop> loop;
    ASSERT_FALSE(EventLoop::create(&loop));
    std::unique_ptr<Task<Outcome>> waiting;
    {
      EventLoop::Entered entered(*loop);
      waiting = std::make_unique<Task<Outcome>>(waitForNumber(queue, WaitLimit{}));
    }
    ASSERT_EQ(queue.waiting(), 1u);
    EXPECT_EQ(loop->outsideWorkCount(), 1) << "a queued wait is the loop's outside work";
    if (servedFirst) {
      std::thread server([&] { EXPECT_TRUE(queue.serve(9)); });
      server.join();
    }
    waiting.reset();
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_EQ(loop->outsideWorkCount(), 0);
    EXPECT_EQ(queue.givenBack(), servedFirst ? std::vector<int>{9} : std::vector<int>{});
    EXPECT_FALSE(queue.serve(1)) << "a destroyed wait was served";
    // The loop runs on without resuming the destroyed coroutine, and ends.
    loop->runOnce(0ms);
    loop->stop();
    loop->run();
  }
}

}  // namespace
