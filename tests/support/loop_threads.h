#pragma once

#include <coroutine>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"

// Event loops on threads of their own, as the service runs them, for tests
// that drive loop code from plain threads: run() hands a task to the next
// loop in turn and blocks until it has ended. What the task leaves running
// on its loop (a cancel request, a timer) goes on there
// after run() returns, until the loops stop with the object.
class LoopThreads {
 public:
  explicit LoopThreads(int count) {
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<naj::EventLoop> loop;
      if (naj::Error error = naj::EventLoop::create(&loop)) {
        throw std::runtime_error(error.message());
      }
      naj::EventLoop* running = loop.get();
      loops_.push_back(std::move(loop));
      threads_.emplace_back([running] { running->run(); });
    }
  }
  ~LoopThreads() {
    for (auto& loop : loops_) loop->stop();
    for (std::thread& thread : threads_) thread.join();
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  naj::Error run(const std::function<naj::Task<naj::Error>()>& start) {
    naj::EventLoop& loop = *loops_[next_++ % loops_.size()];
    std::promise<naj::Error> result;
    std::future<naj::Error> ended = result.get_future();
    runThere(loop, start, result);
    return ended.get();
  }

 private:
  // A coroutine that owns itself and moves to `loop` before it starts the
  // task.
  struct Detached {
    struct promise_type {
      Detached get_return_object() { return {}; }
      std::suspend_never initial_suspend() noexcept { return {}; }
      std::suspend_never final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { std::terminate(); }
    };
  };
  // Not the loop's outside work: the loops run until the object goes, and
  // every run() has returned by then.
  struct HopTo {
    naj::EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) { loop.resumeFromAnyThread(self); }
    void await_resume() const noexcept {}
  };
  static Detached runThere(naj::EventLoop& loop,
                           const std::function<naj::Task<naj::Error>()>& start,
                           std::promise<naj::Error>& result) {
    co_await HopTo{loop};
    result.set_value(co_await start());
  }

  std::vector<std::unique_ptr<naj::EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};
