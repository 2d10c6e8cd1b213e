#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace naj {

// The rules of the coroutines that the event loops run
//
// Start. A Task starts at once, when it is called, and runs on the calling
// thread until it first waits; a task that never waits (a handler answering
// from memory) is done when the call returns, and awaiting it costs no
// resumption. What that hides: until its first wait a coroutine reads its
// parameters while the caller's frame still stands, so a reference that
// dangles only after a wait goes wrong only in the runs that wait there (a
// lock held by someone else, a socket that would block).
//
// References. A coroutine may take by reference what outlives it: what the
// coroutine that awaits it holds (that frame waits for it, temporaries of
// the co_await expression included), and what lives as long as the process
// or the loop (the service record, a loop). Whatever else it reads after its
// first wait (a bound, a deadline, a text made for the call) it takes by
// value. A Spawned coroutine, which nobody awaits, takes values and the
// loop's or the process's objects only; a Task kept to be awaited later
// needs arguments that live as long. A function that returns a Task without
// being a coroutine (a wrapper that only forwards) has no frame that waits:
// it passes on what it was given, or values, never a temporary or a local of
// its own by reference. Where it must make one, it is a coroutine.
//
// Resuming. A waiting coroutine is resumed on its loop's thread, and only
// from the loop's ready queue: an event, a timer, a cancel signal and
// another thread's result all hand it to that queue (EventLoop::resumeSoon,
// finishOutsideWork), which the loop runs after its turn's events and
// timers. Nothing that reports a wait runs after the coroutine it resumed.
// (A task that finishes hands its thread straight to the coroutine that
// awaits it: that is the same resumption going on, not a new one.)
//
// Destroying. A Task owns its frame and destroys it with itself, and a frame
// destroys the Tasks it holds, so destroying the outermost frame of a chain
// destroys the chain where it waits. Only a loop destroys a frame that
// waits: when it ends (see Outside work), it destroys its spawned
// coroutines that still wait, then drops its ready queue and its timers.
// Anyone else destroys a Task only once it is done, or before it has waited
// at all; a test that checks what a destroyed wait leaves behind does what
// the loop does, on the loop's thread between turns.
//
// Awaiters. Every awaiter can be destroyed while it waits, and its
// destructor withdraws whatever could still resume its coroutine or points
// at it: a descriptor in the epoll set, a timer, a listener on a cancel
// signal, a place in a queue that another thread serves (QueuedWait, which
// also gives back what it was served when that thread came first). A resume
// already in the ready queue needs nothing: the loop drops the queue with the
// frames. An awaiter without a destructor says in one line why it needs none.
//
// Outside work. A wait that something other than the loop's own events and
// timers ends (a place in a queue that another thread serves, a connect on
// the connector thread: every QueuedWait) is that loop's outside
// work: counted while the coroutine suspends for it, until its resume is in
// the loop's hands or it is withdrawn (EventLoop::beginOutsideWork). A loop
// ends only with none
// outstanding, or another thread would resume a frame on a freed loop:
// run() after stop() goes on until the work is back, and so do a loop of
// one's own after its task (runOnOwnLoop) and a loop's destructor.

// The result of a coroutine that a caller awaits: `co_await task` gives its
// value, or rethrows what escaped it. When a waiting task finishes, it
// resumes its awaiting caller directly (symmetric transfer), so a chain of
// awaits unwinds without growing the stack.
//
// REQUIRES: the rules above. The Task owns the coroutine's frame and frees
// it when destroyed; awaiting it stores the caller in the frame that the
// caller's own frame owns, so it needs no destructor of its own.
template <typename T = void>
class Task;

namespace task_detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr fault;

  std::suspend_never initial_suspend() noexcept { return {}; }

  // Stays suspended at the end, so that the Task can read the result; hands
  // the thread to the awaiting caller, if there is one yet.
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      std::coroutine_handle<> next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { fault = std::current_exception(); }
};

// Owns a task's frame and makes the task awaitable; Task<T> adds the result.
template <typename Promise>
class TaskFrame {
 public:
  TaskFrame(TaskFrame&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TaskFrame& operator=(TaskFrame&&) = delete;
  ~TaskFrame() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return handle_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
  }

  // Whether the coroutine has finished (a task that never waited is done on
  // return from its call).
  bool done() const { return handle_.done(); }

 protected:
  explicit TaskFrame(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  // Rethrows what escaped the finished coroutine.
  void rethrowFault() const {
    if (handle_.promise().fault) std::rethrow_exception(handle_.promise().fault);
  }
  std::coroutine_handle<Promise> handle_;
};

template <typename T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
};

struct VoidPromise : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace task_detail

template <typename T>
class [[nodiscard]] Task : public task_detail::TaskFrame<task_detail::ValuePromise<T>> {
 public:
  using promise_type = task_detail::ValuePromise<T>;
  T await_resume() {
    this->rethrowFault();
    return std::move(*this->handle_.promise().value);
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle)
      : task_detail::TaskFrame<promise_type>(handle) {}
};

template <>
class [[nodiscard]] Task<void> : public task_detail::TaskFrame<task_detail::VoidPromise> {
 public:
  using promise_type = task_detail::VoidPromise;
  void await_resume() { rethrowFault(); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) : TaskFrame(handle) {}
};

namespace task_detail {

template <typename T>
Task<T> ValuePromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<ValuePromise<T>>::from_promise(*this));
}

inline Task<void> VoidPromise::get_return_object() {
  return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this));
}

}  // namespace task_detail

}  // namespace naj
