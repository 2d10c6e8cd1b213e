// The coroutine task type, the event loop's timers and cross-thread resumes.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/run_task.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"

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

}  // namespace
