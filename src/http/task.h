#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace naj {

// The result of a coroutine that a caller awaits: `co_await task` gives its
// value, or rethrows what escaped it.
//
// A Task starts at once, when it is called, and runs on the calling thread
// until it first waits; a task that never waits (a handler answering from
// memory) is therefore done when the call returns, and awaiting it costs no
// resumption. When a waiting task finishes, it resumes its awaiting caller
// directly (symmetric transfer), so a chain of awaits unwinds without growing
// the stack.
//
// REQUIRES: a task that has started to wait is awaited before the Task is
// destroyed, and is resumed on the thread of its event loop only. The Task
// owns the coroutine's frame and frees it when destroyed.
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

}  // namespace task_detail

template <typename T>
class Task {
 public:
  struct promise_type : task_detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <typename U>
    void return_value(U&& result) {
      value.emplace(std::forward<U>(result));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return handle_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
  }
  T await_resume() {
    if (handle_.promise().fault) std::rethrow_exception(handle_.promise().fault);
    return std::move(*handle_.promise().value);
  }

  // Whether the coroutine has finished (a task that never waited is done on
  // return from its call).
  bool done() const { return handle_.done(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

template <>
class Task<void> {
 public:
  struct promise_type : task_detail::PromiseBase {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    void return_void() {}
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return handle_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
  }
  void await_resume() {
    if (handle_.promise().fault) std::rethrow_exception(handle_.promise().fault);
  }

  bool done() const { return handle_.done(); }
  // Rethrows what escaped a finished task (for a caller that does not await
  // it, such as a test that runs a handler to its end).
  void rethrowFault() const {
    if (handle_.promise().fault) std::rethrow_exception(handle_.promise().fault);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace naj
