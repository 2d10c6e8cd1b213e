#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/thread_annotations.h"

namespace naj {

using SteadyTime = std::chrono::steady_clock::time_point;

// Receives the readiness events of one descriptor in a loop's epoll set.
class IoWatch {
 public:
  virtual void onIoEvents(std::uint32_t events) = 0;

 protected:
  ~IoWatch() = default;
};

// Receives the firing of a timer.
class TimerTarget {
 public:
  virtual void onTimer() = 0;

 protected:
  ~TimerTarget() = default;
};

class EventLoop;

// A coroutine that runs on a loop on its own, with nobody awaiting it: a
// connection from accept to close. It starts at once on the calling thread
// (the loop's), is listed by its loop while it lives, and frees itself when it
// ends. A loop that ends destroys the ones still waiting (runtime/task.h).
// REQUIRES: the coroutine's first parameter is the EventLoop& it runs on.
struct Spawned {
  struct promise_type {
    template <typename... Rest>
    explicit promise_type(EventLoop& loop, Rest&&...);
    ~promise_type();
    Spawned get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Whatever can escape is caught inside (the listener's last resort).
    void unhandled_exception() noexcept { std::terminate(); }

    EventLoop* loop;
    promise_type* previous = nullptr;
    promise_type* next = nullptr;
  };
};

// One thread's event loop: an epoll set, timers, and coroutines to resume.
// Everything registered with a loop is touched by its thread only; other
// threads reach it through resumeFromAnyThread() and finishOutsideWork()
// alone. One turn handles the events, then the timers that are due, then
// resumes the coroutines that became ready: events and timers only hand
// coroutines to the ready queue (resumeSoon), so every coroutine is resumed in
// the one place. The rules of the coroutines it runs are in runtime/task.h.
class EventLoop {
 public:
  // A loop, or the error of a failed epoll set or wake-up descriptor.
  static Error create(std::unique_ptr<EventLoop>* loop);
  // Ends the loop as run() ends it (stop(), then until no outside work is
  // outstanding), on the calling thread, unless it has ended already.
  // REQUIRES: run() is not running on another thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop running on the calling thread; nullptr outside any loop.
  static EventLoop* current();

  // Makes `loop` the calling thread's current() while it lives: what runs
  // meanwhile (a coroutine started outside run()) belongs to that loop.
  class Entered {
   public:
    explicit Entered(EventLoop& loop);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    EventLoop* outer_;
  };

  // Adds `fd` to the epoll set with `events`; `watch` receives them. The
  // loop only borrows `fd`: its owner closes it. Errors carry the errno's
  // text ("epoll_ctl: ...").
  Error watch(int fd, std::uint32_t events, IoWatch* watch);
  // Takes `fd` out of the set (closing it does as well).
  void unwatch(int fd);

  // Resumes `coroutine` on this loop after the events and timers now being
  // handled: how events, timers and a coroutine that yields its turn resume
  // one. Loop thread only.
  void resumeSoon(std::coroutine_handle<> coroutine);
  // Resumes `coroutine` on this loop; safe from any thread (how work done on
  // another thread hands its result back). The caller sees to it that the
  // loop outlives the call (finishOutsideWork() does that for outside work).
  void resumeFromAnyThread(std::coroutine_handle<> coroutine);

  // Calls `target` at `when` unless the timer is cancelled first; the target
  // resumes its coroutine with resumeSoon().
  using Timer = std::multimap<SteadyTime, TimerTarget*>::iterator;
  Timer addTimer(SteadyTime when, TimerTarget* target);
  // REQUIRES: the timer has not fired.
  void cancelTimer(Timer timer);

  // Runs the loop on the calling thread until stop() has been called and no
  // outside work is outstanding, then destroys the spawned coroutines still
  // waiting and drops what is left in the ready queue and the timers.
  void run();
  // Runs one turn: waits for events until the nearest timer (at most
  // `maxWait`), handles them and the timers that are due, then resumes what
  // became ready.
  void runOnce(std::chrono::milliseconds maxWait);
  // Makes run() return once nothing is outstanding; safe from any thread.
  void stop();

  // Outside work: a wait of a coroutine of this loop that something other
  // than the loop's events and timers ends (a QueuedWait, which another
  // thread or another coroutine serves). The loop does not end while any is
  // outstanding. beginOutsideWork() counts one, on
  // the loop's thread, while the coroutine suspends for it (before the loop
  // can look at the count again), so another thread may finish it first.
  void beginOutsideWork();
  // Withdrawn before another thread finished it. Loop thread only.
  void endOutsideWork();
  // Ends outside work by resuming `coroutine` on this loop, in one step, so
  // that the loop cannot end between the two; after the call the loop is not
  // touched again. Safe from any thread.
  void finishOutsideWork(std::coroutine_handle<> coroutine);
  // A resume handed to this loop (resumeSoon, finishOutsideWork) that has not
  // run yet does nothing when it comes: for a wait destroyed after another
  // thread served it. Loop thread only.
  void cancelResume(std::coroutine_handle<> coroutine);

  // The outside work outstanding right now. For tests.
  int outsideWorkCount();

  // The list of spawned coroutines (Spawned's promise keeps itself in it).
  void link(Spawned::promise_type* spawned);
  void unlink(Spawned::promise_type* spawned);

 private:
  EventLoop(FileDescriptor epollFd, FileDescriptor wakeFd);
  void takeCrossThreadResumes();
  void fireDueTimers();
  void runReady();
  // Whether run() may end now: stopped, no outside work, no resume coming.
  bool finished();
  void destroySpawned();

  const FileDescriptor epollFd_;
  const FileDescriptor wakeFd_;  // an eventfd in the set: other threads' resumes are waiting

  std::deque<std::coroutine_handle<>> ready_;
  std::multimap<SteadyTime, TimerTarget*> timers_;
  Spawned::promise_type* spawned_ = nullptr;

  Mutex crossLock_;
  std::vector<std::coroutine_handle<>> crossThread_ GUARDED_BY(crossLock_);
  bool stopping_ GUARDED_BY(crossLock_) = false;
  int outsideWork_ GUARDED_BY(crossLock_) = 0;
};

template <typename... Rest>
Spawned::promise_type::promise_type(EventLoop& runsOn, Rest&&...) : loop(&runsOn) {
  loop->link(this);
}

inline Spawned::promise_type::~promise_type() { loop->unlink(this); }

// Awaitable: resumes the awaiting coroutine on its loop after the other
// ready work of this turn (a turn of its own for a long transfer). Its only
// registration is the ready queue, which the loop drops when it destroys
// frames, so it needs no destructor.
struct YieldTurn {
  EventLoop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> self) const { loop.resumeSoon(self); }
  void await_resume() const noexcept {}
};

// Awaitable: resumes the awaiting coroutine on its loop once `when` has come.
// Destroyed while it waits, it takes its timer with it.
class SleepUntil final : TimerTarget {
 public:
  SleepUntil(EventLoop& loop, SteadyTime until) : loop_(loop), when_(until) {}
  ~SleepUntil() {
    if (timer_) loop_.cancelTimer(*timer_);
  }
  SleepUntil(const SleepUntil&) = delete;
  SleepUntil& operator=(const SleepUntil&) = delete;

  bool await_ready() const noexcept { return std::chrono::steady_clock::now() >= when_; }
  void await_suspend(std::coroutine_handle<> self) {
    sleeper_ = self;
    timer_ = loop_.addTimer(when_, this);
  }
  void await_resume() const noexcept {}

 private:
  void onTimer() override {
    timer_.reset();  // fired
    loop_.resumeSoon(sleeper_);
  }

  EventLoop& loop_;
  const SteadyTime when_;
  std::coroutine_handle<> sleeper_;
  std::optional<EventLoop::Timer> timer_;
};

}  // namespace naj
