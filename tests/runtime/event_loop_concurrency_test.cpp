// The coroutine task type, the event loop's timers, cross-thread resumes and
// the outside-work count that keeps a loop (also one of one's own) from
// ending while another thread will still resume a coroutine on it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/own_loop.h"
#include "runtime/task.h"
#include "support/run_task.h"

namespace {

using namespace naj;
using namespace std::chrono_literals;

Task<> sleepFor(std::chrono::milliseconds time) {
  co_await SleepUntil(*EventLoop::current(), std::chrono::steady_clock::now() + time);
}

// A chain of `depth` coroutines, each awaiting the next; the last one waits
// for the loop once and then gives `leaf` or throws.
Task<int> chain(int depth, int leaf, bool fail) {
  if (depth == 0) {
    co_await YieldTurn{*EventLoop::current()};
    if (fail) throw std::runtime_error("leaf failed");
    co_return leaf;
  }
  co_return 1 + co_await chain(depth - 1, leaf, fail);
}

TEST(Task, ValuesAndFaultsTravelUpAChainOfAwaitsResumedByTheLoop) {
  // As deep as a handler's layers, several times over.
  constexpr int kDepth = 50;
  EXPECT_EQ(runOnLoop([] { return chain(kDepth, 7, false); }), kDepth + 7);
  try {
    runOnLoop([] { return chain(kDepth, 7, true); });
    ADD_FAILURE() << "the leaf's fault did not reach the top";
  } catch (const std::runtime_error& fault) {
    EXPECT_STREQ(fault.what(), "leaf failed");
  }
}

TEST(Task, ATaskThatNeverWaitsIsDoneWhenItsCallReturns) {
  auto answerAtOnce = []() -> Task<std::string> { co_return "at once"; };
  Task<std::string> task = answerAtOnce();
  ASSERT_TRUE(task.done());
  EXPECT_EQ(finished(std::move(task)), "at once");
}

TEST(EventLoop, TimersResumeTheirCoroutinesInTheOrderOfTheirTimes) {
  std::vector<int> order;
  auto sleeper = [&order](int id, std::chrono::milliseconds time) -> Task<> {
    co_await sleepFor(time);
    order.push_back(id);
  };
  runOnLoop([&]() -> Task<> {
    Task<> late = sleeper(3, 60ms);
    Task<> early = sleeper(1, 10ms);
    Task<> middle = sleeper(2, 30ms);
    co_await late;
    co_await early;
    co_await middle;
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Sets its flag when destroyed.
struct DestroyedFlag {
  bool* flag;
  ~DestroyedFlag() { *flag = true; }
};

Spawned waitForever(EventLoop& loop, bool* destroyed) {
  DestroyedFlag guard{destroyed};
  co_await SleepUntil(loop, std::chrono::steady_clock::now() + 24h);
}

TEST(EventLoop, StoppingDestroysTheSpawnedCoroutinesThatStillWait) {
  std::unique_ptr<EventLoop> loop;
  ASSERT_FALSE(EventLoop::create(&loop));
  bool destroyed = false;
  std::thread runner([&] {
    waitForever(*loop, &destroyed);
    loop->run();
  });
  std::this_thread::sleep_for(20ms);
  loop->stop();
  runner.join();
  EXPECT_TRUE(destroyed);
}

// What a coroutine handed to another thread: its loop and itself.
struct Handed {
  EventLoop* loop;
  std::coroutine_handle<> coroutine;
};

// Awaitable: hands the awaiting coroutine to another thread, which resumes
// it with resumeFromAnyThread() or, as the loop's outside work,
// finishOutsideWork().
struct HandOff {
  EventLoop& loop;
  std::promise<Handed>& handed;
  bool outsideWork;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> self) {
    if (outsideWork) loop.beginOutsideWork();
    handed.set_value({&loop, self});
  }
  void await_resume() const noexcept {}
};

// What a handed-off coroutine saw once resumed.
struct Seen {
  int written = 0;  // what the other thread had written before it resumed it
  std::thread::id resumedOn;
  bool ended = false;
};

// Waits on `loop` for another thread, then notes what it saw.
Spawned handedOff(EventLoop& loop, std::promise<Handed>& handed, bool outsideWork,
                  const int& written, Seen* seen) {
  co_await HandOff{loop, handed, outsideWork};
  seen->written = written;
  seen->resumedOn = std::this_thread::get_id();
  seen->ended = true;
}

// One coroutine handed off to another thread: what that thread writes
// before it resumes the coroutine, and what the coroutine then saw.
struct HandOffPoint {
  std::promise<Handed> handed;
  std::future<Handed> waiting = handed.get_future();
  int written = 0;
  Seen seen;

  void spawnOn(EventLoop& loop, bool outsideWork) {
    handedOff(loop, handed, outsideWork, written, &seen);
  }
  Handed awaitHanded() { return waiting.get(); }
};

// Yields its turn until destroyed, counting the turns of its loop.
Spawned countTurns(EventLoop& loop, std::atomic<int>* turns) {
  for (;;) {
    co_await YieldTurn{loop};
    ++*turns;
  }
}

// Waits until the loop that countTurns runs on has run `more` turns from
// now, or `stopWaiting` holds.
template <typename Condition>
void awaitTurns(const std::atomic<int>& turns, int more, Condition stopWaiting) {
  const int from = turns;
  while (turns < from + more && !stopWaiting()) std::this_thread::yield();
}

std::unique_ptr<EventLoop> newLoop() {
  std::unique_ptr<EventLoop> loop;
  if (Error error = EventLoop::create(&loop)) throw std::runtime_error(error.message());
  return loop;
}

TEST(EventLoop, AResumeFromAnotherThreadRunsTheCoroutineOnItsLoopAfterWhatThatThreadWrote) {
  std::unique_ptr<EventLoop> loop = newLoop();
  HandOffPoint point;
  std::thread::id loopThread;
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    point.spawnOn(*loop, false);
    loop->run();
  });
  Handed waiter = point.awaitHanded();
  point.written = 42;
  loop->resumeFromAnyThread(waiter.coroutine);
  loop->stop();
  runner.join();
  EXPECT_TRUE(point.seen.ended);
  EXPECT_EQ(point.seen.written, 42);
  EXPECT_EQ(point.seen.resumedOn, loopThread);
}

TEST(EventLoop, RunGoesOnAfterStopUntilItsOutsideWorkIsBack) {
  std::unique_ptr<EventLoop> loop = newLoop();
  HandOffPoint point;
  std::atomic<int> turns{0};
  std::atomic<bool> runEnded{false};
  std::thread runner([&] {
    point.spawnOn(*loop, true);
    countTurns(*loop, &turns);
    loop->run();
    runEnded = true;
  });
  Handed waiter = point.awaitHanded();
  loop->stop();
  // Each of these turns came after stop() and looked at whether to end.
  awaitTurns(turns, 3, [&] { return runEnded.load(); });
  EXPECT_FALSE(runEnded) << "run() ended with outside work outstanding";
  point.written = 7;
  loop->finishOutsideWork(waiter.coroutine);
  runner.join();
  EXPECT_TRUE(point.seen.ended) << "the coroutine was destroyed instead of resumed";
  EXPECT_EQ(point.seen.written, 7);
  EXPECT_EQ(loop->outsideWorkCount(), 0);
}

// A task leaves a coroutine waiting for outside work and ends: its loop of
// its own goes on until that work is back, instead of ending under it.
TEST(OwnLoop, TheLoopEndsOnlyOnceTheOutsideWorkItsTaskLeftIsBack) {
  HandOffPoint point;
  std::atomic<int> turns{0};
  std::atomic<bool> taskDone{false}, returned{false}, backBeforeReturn{false};
  std::thread worker([&] {
    Handed waiter = point.awaitHanded();
    while (!taskDone) std::this_thread::yield();
    // Turns of the loop after its task ended; a loop that ended with its
    // task makes none, and its call returns.
    awaitTurns(turns, 3, [&] { return returned.load(); });
    backBeforeReturn = !returned;
    point.written = 5;
    waiter.loop->finishOutsideWork(waiter.coroutine);
  });
  Error error = runOnOwnLoop([&]() -> Task<Error> {
    EventLoop& loop = *EventLoop::current();
    point.spawnOn(loop, true);
    countTurns(loop, &turns);
    taskDone = true;
    co_return Error("task's own result");
  });
  returned = true;
  worker.join();
  EXPECT_EQ(error.message(), "task's own result");
  EXPECT_TRUE(backBeforeReturn) << "returned with outside work outstanding";
  EXPECT_TRUE(point.seen.ended) << "the waiting coroutine was destroyed instead of resumed";
  EXPECT_EQ(point.seen.written, 5);
}

}  // namespace
